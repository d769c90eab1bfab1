// The Blender runner: starts Blender for one job with a cleared environment,
// supervises a render (cancel, frame time, job time, output size, free disk)
// and gives the job its final state. render_job runs on the scheduler thread
// only, so at most one Blender child works for the worker; kill_running_render
// may be called from any thread (with or without the job lock held).
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/util.h"
#include "os/process.h"

// The clocks and pauses of the job threads. Tests replace them before they
// start any work; the defaults are the real clocks and the real periods.
struct JobTiming {
  std::function<double()> unix_now = now_secs;
  std::function<double()> monotonic_now;  // seconds; default: the steady clock
  std::chrono::milliseconds supervision_period{2000};
  std::chrono::milliseconds validation_poll{500};
  std::chrono::milliseconds idle_pause{3000};
  double sweep_interval_seconds = 600;
  std::chrono::milliseconds final_state_retry{1000};  // first pause before saving a final state again
};
JobTiming& job_timing();
double monotonic_seconds();  // job_timing().monotonic_now, or the steady clock

// Niceness for the owner's `priority` setting: "idle", "normal", else below normal.
int priority_nice(const Json& priority);

// Starts Blender on <job>/scene.blend with a script of the scripts folder and
// one argument path, output appended to <job>/<log_name>, in the job folder.
Result<ChildProcess> blender_command(const std::string& job_id, std::string_view script,
                                     const fs::path& argument, std::string_view log_name, int nice);

// Renders one queued job to its end; the outcome is the job's state.
void render_job(const std::string& job_id);

// Gives a render its final state (and `finished`, and `error` when given).
void finish_job(const std::string& job_id, std::string_view state, std::optional<std::string> error);

bool is_cancel_requested(const Json& job);

// Kills the Blender tree that now validates or renders this job, if any.
void kill_running_render(const std::string& job_id);
// Kills the Blender tree that now validates or renders any job.
void kill_current_blender();
// Kills Blender processes left by an earlier run of the worker (killed before
// it could end them) that still work in this job's folder.
void kill_leftover_blender(const std::string& job_id);

// Blender's last error line in a log of the job folder: the last line that
// holds "Error" (Blender's "Error: ..." and Python's "...Error: ..." lines),
// trimmed and cut to 300 bytes; empty when there is none.
std::string last_error_line(const std::string& job_id, std::string_view log_name);
