// Opening an address in the owner's default browser (xdg-open), as the user
// who ran this program through sudo or pkexec when it runs as root for them.
// Any thread; the start is not waited for.
#pragma once
#include <string>

void open_in_browser(const std::string& url);
