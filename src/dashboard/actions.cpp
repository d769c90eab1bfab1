#include "dashboard/actions.h"

#include <mutex>

#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "jobs/runner.h"
#include "monitor/watch.h"
#include "runtime/app.h"

namespace {
ActionResult ok() { return {200, Json{{"ok", true}}}; }
ActionResult refused(uint16_t status, std::string_view message) { return {status, Json{{"error", message}}}; }
ActionResult job_state_conflict(std::string_view state) { return refused(409, "job is " + std::string(state)); }

// A switch or pause file holds the local time it was written; failures are
// ignored, since the button can simply be pressed again.
void write_time_file(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  (void)write_file_atomic(path, format_local_time(now_secs(), "%c"));
}

void remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

ActionResult local_render_action(std::string_view action, std::string_view id, std::string_view actor) {
  auto pause_file = pause_request_path(local_renders_dir(), id);
  if (!pause_file || !local_render_exists(id)) return refused(404, "that render is not running any more");
  bool pause = action == "local_pause";
  if (pause) {
    write_time_file(*pause_file);
  } else {
    remove_file(*pause_file);
  }
  log_line("local render " + std::string(id) + " " + (pause ? "pause" : "resume") + "d by " + std::string(actor));
  return ok();
}

ActionResult job_change(std::string_view action, const std::string& id, const std::string& actor) {
  if (!is_job_id(id)) return refused(400, "bad job id");
  std::lock_guard guard(app().job_lock);
  auto job = load_job(id);
  if (!job) return refused(404, "no such job");
  std::string state = json_str(*job, "state");
  // Every change is on the disk before files go or Blender is stopped: an
  // answer never claims what a restart would not find.
  if (action == "approve") {
    if (state != "awaiting_approval") return job_state_conflict(state);
    if (!set_job_state_saved(*job, "queued", {{"approved_at", now_secs()}, {"approved_via", actor}}))
      return refused(500, "internal error");
    return ok();
  }
  if (action == "reject") {
    if (state != "awaiting_approval") return job_state_conflict(state);
    if (!set_job_state_saved(*job, "rejected", {{"error", "rejected by " + actor}}))
      return refused(500, "internal error");
    remove_job_files(id, {"scene.blend"});
    return ok();
  }
  if (action == "cancel") {
    if (is_terminal_state(state)) return job_state_conflict(state);
    if (state == "rendering") {
      // The runner sees the flag and ends the job itself once Blender is gone.
      (*job)["cancel_requested"] = true;
      if (!write_job(*job)) return refused(500, "internal error");
      kill_running_render(id);
      return ok();
    }
    if (!set_job_state_saved(*job, "cancelled", {{"finished", now_secs()}})) return refused(500, "internal error");
    remove_job_files(id, {"upload.part", "scene.blend"});
    // A validation under way would otherwise run on to its time-out.
    if (state == "validating") kill_running_render(id);
    return ok();
  }
  return refused(400, "unknown action");
}
}  // namespace

ActionResult job_action(const Json& body, std::string_view actor) {
  std::string action = json_str(body, "action");
  std::string id = json_str(body, "job_id");
  if (action == "pause") {
    write_time_file(app().data / "OFF");
    log_line("worker paused by " + std::string(actor));
    return ok();
  }
  if (action == "resume") {
    remove_file(app().data / "OFF");
    if (is_admin_off()) return refused(409, "switched off by the admin CLI; run velmor ctl on");
    log_line("worker resumed by " + std::string(actor));
    return ok();
  }
  if (action == "local_pause" || action == "local_resume") return local_render_action(action, id, actor);
  return job_change(action, id, std::string(actor));
}
