// The service mode: runs under the service manager and keeps one
// `velmor worker` child alive until the manager stops the service.
// Runs on the thread that calls it; it starts no threads of its own.
#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "base/util.h"
#include "os/process.h"

struct ServiceOptions {
  // Starts the worker child; none when it could not be started.
  std::function<std::optional<ChildProcess>()> spawn_worker_child;
  std::chrono::milliseconds look_period{5000};  // how often the child is looked at
  // Waits up to the time given; true when a stop request came.
  std::function<bool(std::chrono::milliseconds)> wait_for_stop;
};

// Reports running, supervises the child, and on a stop request ends the
// child's whole tree and reports stopped. Returns only after a stop request.
Status service_main(const ServiceOptions& options);

// The `service` word: service_main with `velmor worker --config <path>`.
Status run_service(const fs::path& config_path);
