// The installer and uninstaller.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"

Status setup_main(const std::vector<std::string>& args);
