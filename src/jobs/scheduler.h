// The scheduler: one long-running thread that moves jobs forward without any
// request. After a restart it repairs jobs that were in flight; then each pass
// sweeps old jobs (at most every sweep interval), applies the owner's local
// control files, and does at most one piece of Blender work: validating the
// oldest `validating` job, or, inside the render window, rendering the oldest
// `queued` one. All Blender work runs on this thread. Periods and clocks come
// from job_timing() (runner.h).
#pragma once
#include <optional>
#include <string>
#include <string_view>

// Starts job_scheduler_thread, detached; called once by worker start-up.
void start_scheduler_thread();
[[noreturn]] void job_scheduler_thread();

// Ends Blender processes that an earlier run left in the folders of
// `rendering` and `validating` jobs, puts `rendering` jobs back in line,
// fails `validating` jobs whose scene is gone, gives `uploading` jobs whose
// completion was cut short their upload.part back, and removes uploads left
// in final jobs.
void recover_after_restart();
// One pass; true when it ran Blender work. Sweeps when `sweep_instant` (on the
// monotonic clock) is unset or older than the sweep interval, and then sets it.
bool runner_tick(std::optional<double>& sweep_instant);
// Expiry, retention and scene clean-up, under the job lock.
void sweep_jobs();
// Approve, reject and cancel files of the control folder, under the job lock.
void apply_local_decisions();
// Validates one `validating` job with Blender and decides its next state.
void validate_job(const std::string& job_id);

// The id of the oldest job (as all_jobs orders them) in the state, if any.
std::optional<std::string> first_job_in_state(std::string_view state);
