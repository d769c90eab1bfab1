// Worker start-up: turns config.json into the published state, opens both
// loopback listeners, starts the long-running threads and serves the API.
#pragma once
#include "util.h"

// Returns only when start-up fails or the API listener has failed.
Status start_worker(const fs::path& config_path);
