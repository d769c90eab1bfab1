// `velmor ctl`: local administration through job files and control files.
#pragma once
#include <string>
#include <vector>

#include "util.h"

Status ctl_main(const fs::path& config_path, const std::vector<std::string>& args);
