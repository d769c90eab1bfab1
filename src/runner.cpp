/*
 * Reads the job's pid under the current-render lock and kills its process tree after releasing the
 * lock.
 */
#include "runner.h"

#include <optional>

#include "app.h"
#include "os/process.h"

void kill_running_render(const std::string& job_id) {
  std::optional<pid_t> pid;
  {
    AppState& state = app();
    std::lock_guard guard(state.current_lock);
    if (state.current.job_id == job_id) pid = static_cast<pid_t>(state.current.pid);
  }
  if (pid) kill_tree(*pid);
}
