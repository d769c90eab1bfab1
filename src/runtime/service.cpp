// The service keeps exactly one worker child. The child is looked at every
// period without waiting; one that has ended (or could not be started) is
// replaced at the third look, so a crashing worker restarts every two to three
// periods without spinning. Before a replacement and on stop, the old child's
// whole tree goes, including renders it started in groups of their own that
// outlived it (this process adopts such orphans). Nothing here writes to the
// server log: the worker logs its own failures.
#include "runtime/service.h"

#include <optional>

#include "os/service.h"

namespace {

// `velmor worker --config <path>` with the service's environment and working
// folder and its output on the null device; a start failure is dropped.
std::optional<ChildProcess> spawn_worker_child(const fs::path& config_path) {
  auto child = ChildProcess::spawn(
      {.program = current_executable_path(), .args = {"worker", "--config", config_path.string()}});
  if (!child) return std::nullopt;
  return std::move(child).value();
}

// Ends everything the child left behind (it has ended or is being stopped).
void end_worker_tree(std::optional<ChildProcess>& child) {
  std::vector<pid_t> own;
  if (child) {
    kill_tree(child->pid());
    child->wait();
    own.push_back(child->pid());
  }
  kill_adopted_processes(own);
  child.reset();
}

}  // namespace

Status service_main(const ServiceOptions& options) {
  adopt_orphaned_descendants();
  notify_service_manager("READY=1\nSTATUS=running");
  std::optional<ChildProcess> child = options.spawn_worker_child();
  int misses = 0;
  while (!options.wait_for_stop(options.look_period)) {
    if (child && !child->poll()) {
      misses = 0;
      continue;
    }
    if (misses < 2) {
      ++misses;
      continue;
    }
    end_worker_tree(child);
    child = options.spawn_worker_child();
    misses = 0;
  }
  notify_service_manager("STOPPING=1\nSTATUS=stopping");
  end_worker_tree(child);
  notify_service_manager("STATUS=stopped");
  return {};
}

Status run_service(const fs::path& config_path) {
  if (!started_by_service_manager()) return fail("not started by Windows: IO error in winapi call");
  auto stop = StopSignal::open();
  if (!stop) return std::move(stop).take_error();
  ServiceOptions options;
  options.spawn_worker_child = [config_path] { return spawn_worker_child(config_path); };
  options.wait_for_stop = [&stop](std::chrono::milliseconds timeout) { return stop->wait(timeout); };
  return service_main(options);
}
