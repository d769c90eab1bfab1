// Worker start-up: turns config.json into the published state, opens both
// loopback listeners, starts the long-running threads and serves the API.
#pragma once
#include "base/util.h"

class HttpServer;

// Returns only when start-up fails or the API listener has failed, always with an error.
Status start_worker(const fs::path& config_path);
// Serves the job API on the listener until it fails: "API port: listener failed".
Status serve_api_listener(HttpServer& server);
