// Opening an address in the owner's default browser (xdg-open). Any thread;
// the start is not waited for.
#pragma once
#include <string>

void open_in_browser(const std::string& url);
