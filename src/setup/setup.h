// The `setup` mode: reads the installer's options, makes sure it runs as root
// (running itself again through sudo when not), and runs the uninstaller or
// the silent install, or opens the setup window.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"

Status setup_main(const std::vector<std::string>& args);
