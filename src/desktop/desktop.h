// The desktop app: the local dashboard in a window of its own, with a tray icon.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"

Status run_app(const fs::path& config_path, const std::vector<std::string>& args);
