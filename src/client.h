// `velmor client`: submits, waits for, cancels and downloads jobs on a worker.
#pragma once
#include <string>
#include <vector>

#include "util.h"

Status client_main(const std::vector<std::string>& args);
