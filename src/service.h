// The service mode: runs under the service manager and keeps one
// `velmor worker` child alive until the manager stops the service.
#pragma once
#include "util.h"

Status run_service(const fs::path& config_path);
