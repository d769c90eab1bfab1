// Locks: the job lock is held for the recovery, the whole sweep, the whole
// pass over control files and a validation's verdict; never while Blender
// runs. CurrentRender's mutex is taken alone, never with the job lock.
#include "jobs/scheduler.h"

#include <thread>
#include <vector>

#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "jobs/runner.h"
#include "runtime/app.h"

namespace {

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string state_of(const Json& job) {
  return job.contains("state") && job["state"].is_string() ? job["state"].get<std::string>() : std::string();
}

double updated_of(const Json& job) {
  return job.contains("updated") && job["updated"].is_number() ? job["updated"].get<double>() : 0.0;
}

void set_current_render(const std::optional<std::string>& job_id, pid_t pid) {
  AppState& state = app();
  std::lock_guard guard(state.current_lock);
  state.current.job_id = job_id;
  if (job_id) state.current.pid = static_cast<uint32_t>(pid);
}

// Entries of a job folder other than its job.json; none when it cannot be listed.
std::optional<std::vector<fs::path>> entries_besides_record(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != "job.json") entries.push_back(it->path());
  }
  if (error) return std::nullopt;
  return entries;
}

// Removes the whole job folder. job.json goes last and only from a folder
// that holds nothing else, so a removal that fails half-way leaves a job that
// the next sweep finds and removes again.
bool remove_job_folder(const std::string& job_id) {
  fs::path folder = job_dir(job_id);
  auto entries = entries_besides_record(folder);
  if (!entries) return false;
  for (const fs::path& entry : *entries) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  auto left = entries_besides_record(folder);
  if (!left || !left->empty()) return false;
  std::error_code ignored;
  fs::remove(folder / "job.json", ignored);
  fs::remove(folder, ignored);
  return !entry_exists(folder);
}

void sweep_job(Json& job, double now) {
  std::string id = json_str(job, "id");
  std::string state = state_of(job);
  double age = now - updated_of(job);
  // Files go only once the new state is on the disk; an unsaved one is
  // tried again by the next sweep.
  if (state == "uploading" && age > static_cast<double>(limit_value("upload_ttl_hours")) * 3600) {
    if (set_job_state_saved(job, "expired", Json{{"error", "upload not completed in time"}}))
      remove_job_files(id, {"upload.part"});
  } else if (state == "awaiting_approval" &&
             age > static_cast<double>(limit_value("approval_ttl_hours")) * 3600) {
    if (set_job_state_saved(job, "expired", Json{{"error", "not approved in time"}}))
      remove_job_files(id, {"scene.blend"});
  } else if (is_terminal_state(state)) {
    // Files the owner wrote just as the job ended can no longer act on it.
    remove_spent_control_files(id, state);
    if (age > static_cast<double>(limit_value("retention_days")) * 86400) {
      if (remove_job_folder(id)) log_line("job " + id + " deleted after retention");
    } else if (state != "failed") {
      remove_job_files(id, {"scene.blend"});
    }
  }
}

void decide_locally(Json& job, double now) {
  std::string id = json_str(job, "id");
  std::string state = state_of(job);
  if (state == "awaiting_approval") {
    if (control_file_exists(decision_file(id, Decision::approve))) {
      set_job_state(job, "queued", Json{{"approved_at", now}});
      return;
    }
    if (control_file_exists(decision_file(id, Decision::reject))) {
      if (set_job_state_saved(job, "rejected", Json{{"error", "rejected locally"}}))
        remove_job_files(id, {"scene.blend"});
      return;
    }
  }
  bool cancellable =
      state == "uploading" || state == "validating" || state == "queued" || state == "awaiting_approval";
  if (cancellable && control_file_exists(cancel_file(id)))
    set_job_state(job, "cancelled", Json{{"finished", now}});
}

double validation_limit_seconds() {
  int64_t minutes = limit_value("validate_timeout_min");
  return static_cast<double>(minutes <= 1 ? 1 : minutes) * 60.0;
}

void run_validation(const std::string& job_id, const fs::path& verdict_path) {
  auto child = blender_command(job_id, "blender_validate.py", verdict_path, "validate.log", 0);
  // A start failure leaves no validate.json, which rejects the scene.
  if (!child) return;
  set_current_render(job_id, child->pid());
  double started = monotonic_seconds();
  double limit = validation_limit_seconds();
  while (!child->poll()) {
    // A cancelled job's validation ends at once, also when the cancel came
    // before this child was recorded as the current one.
    auto job = load_job(job_id);
    bool still_wanted = !job || state_of(*job) == "validating";
    if (!still_wanted || monotonic_seconds() - started > limit) {
      kill_tree(child->pid());
      child->wait();
      break;
    }
    child->wait(job_timing().validation_poll);
  }
  set_current_render(std::nullopt, 0);
}

}  // namespace

void recover_after_restart() {
  std::lock_guard guard(app().job_lock);
  for (Json& job : all_jobs()) {
    std::string state = state_of(job);
    std::string id = json_str(job, "id");
    if (!is_job_id(id)) continue;  // the record names the folder its repair touches
    // A Blender of the worker's earlier run (killed too hard to end it) must
    // not go on writing into the folder that the job's next run uses.
    if (state == "rendering" || state == "validating") kill_leftover_blender(id);
    if (state == "uploading") {
      // A completion killed between moving the upload and recording it.
      if (Status restored = restore_interrupted_upload(id); !restored)
        log_line("job " + id + ": cannot restore the upload: " + restored.error());
    } else if (is_terminal_state(state)) {
      // A final state is saved before the upload goes; a crash in between
      // leaves the upload behind.
      remove_job_files(id, {"upload.part"});
    } else if (state == "rendering") {
      set_job_state(job, "queued", Json{{"note", "resumed after restart"}});
      log_line("job " + id + " taken up again after the restart");
    } else if (state == "validating" && !entry_exists(job_dir(id) / "scene.blend")) {
      set_job_state(job, "failed", Json{{"error", "input missing"}});
    } else if (state == "validating") {
      log_line("job " + id + " taken up again after the restart");
    }
  }
}

void sweep_jobs() {
  std::lock_guard guard(app().job_lock);
  double now = job_timing().unix_now();
  for (Json& job : all_jobs()) sweep_job(job, now);
}

void apply_local_decisions() {
  std::lock_guard guard(app().job_lock);
  double now = job_timing().unix_now();
  for (Json& job : all_jobs()) decide_locally(job, now);
}

std::optional<std::string> first_job_in_state(std::string_view state) {
  for (const Json& job : all_jobs()) {
    if (job.contains("state") && job["state"].is_string() && job["state"].get<std::string>() == state)
      return json_str(job, "id");
  }
  return std::nullopt;
}

void validate_job(const std::string& job_id) {
  fs::path verdict_path = job_dir(job_id) / "validate.json";
  std::error_code ignored;
  fs::remove(verdict_path, ignored);
  run_validation(job_id, verdict_path);

  Json verdict = read_regular_json_file(verdict_path)
                     .value_or(Json{{"ok", false},
                                    {"problems", Json::array({"validation failed to run (file unreadable or "
                                                              "timed out)"})}});
  std::lock_guard guard(app().job_lock);
  auto job = load_job(job_id);
  if (!job || state_of(*job) != "validating") return;
  if (verdict.contains("ok") && verdict["ok"] == true) {
    Json info = verdict.contains("info") ? verdict["info"] : Json();
    set_job_state(*job, app().require_local_approval ? "awaiting_approval" : "queued",
                  Json{{"scene_info", info}});
  } else {
    Json problems = verdict.contains("problems") ? verdict["problems"] : Json();
    // An unsaved verdict leaves the job `validating` with its scene, to be
    // validated again.
    if (set_job_state_saved(*job, "rejected",
                            Json{{"error", "scene failed validation"}, {"problems", problems}}))
      remove_job_files(job_id, {"scene.blend"});
  }
}

bool runner_tick(std::optional<double>& sweep_instant) {
  double began = monotonic_seconds();
  if (!sweep_instant || began - *sweep_instant > job_timing().sweep_interval_seconds) {
    sweep_instant = began;
    sweep_jobs();
  }
  apply_local_decisions();
  if (is_admin_off() || is_paused()) return false;
  if (auto job_id = first_job_in_state("validating")) {
    validate_job(*job_id);
    return true;
  }
  if (!in_render_window_at(job_timing().unix_now())) return false;
  auto job_id = first_job_in_state("queued");
  if (!job_id) return false;
  render_job(*job_id);
  return true;
}

void job_scheduler_thread() {
  try {
    recover_after_restart();
  } catch (const std::exception&) {
    log_line("runner error");
  }
  std::optional<double> sweep_instant;
  for (;;) {
    bool worked = false;
    try {
      worked = runner_tick(sweep_instant);
    } catch (const std::exception&) {
      set_current_render(std::nullopt, 0);
      log_line("runner error");
    }
    if (!worked) std::this_thread::sleep_for(job_timing().idle_pause);
  }
}

void start_scheduler_thread() { std::thread(job_scheduler_thread).detach(); }
