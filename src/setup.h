// The installer and uninstaller.
#pragma once
#include <string>
#include <vector>

#include "util.h"

Status setup_main(const std::vector<std::string>& args);
