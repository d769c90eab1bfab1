/*
 * Builds the JSON snapshot that the dashboard shows. state_parts takes the job views once, derives
 * the totals from them and adds readings of the worker, disk, limits and schedule. It holds no
 * lock across these readings, so they can be moments apart. The jobs stay outside the members
 * until the end, where one public function joins them as a JSON tree and the other as ready-made
 * text.
 */
#include "dashboard/state.h"

#include <cmath>
#include <cstdlib>
#include <shared_mutex>

#include "dashboard/activity.h"
#include "dashboard/job_views.h"
#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "monitor/sysmon.h"
#include "os/accounts.h"
#include "runtime/app.h"

namespace {
// JSON has no form for NaN or infinity, so these become null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// The name the owner knows this machine by: COMPUTERNAME when set (as on
// Windows; an empty one stays empty), else the host name; "This PC" without
// either, or for a name that is not valid UTF-8.
Json pc_name() {
  const char* variable = std::getenv("COMPUTERNAME");
  std::string name = variable ? variable : host_name();
  // Text that utf8_lossy would change is not valid UTF-8, and the JSON library throws by default
  // when it serializes such a string.
  if ((!variable && name.empty()) || utf8_lossy(name) != name) return "This PC";
  return name;
}

Json current_limits() {
  // A shared lock lets readers run together; the limits are copied, so the result needs no lock.
  std::shared_lock guard(app().limits_lock);
  Json limits = Json::object();
  for (const auto& [key, value] : app().limits) limits[key] = value;
  return limits;
}

// The state's members but "jobs", and the views that belong under it.
struct StateParts {
  Json members;
  JobViewList jobs;
};

StateParts state_parts(std::string_view mode) {
  JobViewList jobs = all_job_views();
  int64_t total = 0, done = 0, failed = 0, finals = 0, frames = 0, last24 = 0;
  uint64_t jobs_bytes = 0;
  double render_seconds = 0;
  double now = now_secs();
  double day_ago = now - 86'400;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Json& view = jobs.view(i);
    const std::string& state = view["state"].get_ref<const std::string&>();
    ++total;
    if (state == "failed") ++failed;
    // The divisor of the success rate: 8 done among 10 terminal jobs gives 0.8, and no terminal
    // job gives null instead of a division by zero.
    if (is_terminal_state(state)) ++finals;
    if (state == "done") {
      ++done;
      frames += json_i64(view, "frames_done");
      if (view["elapsed"].is_number()) render_seconds += view["elapsed"].get<double>();
    }
    int64_t out = json_i64(view, "out_bytes");
    // Skips negative sizes, which the cast would turn into huge unsigned numbers.
    if (out > 0) jobs_bytes += static_cast<uint64_t>(out);
    // Counts a sliding 24 hours, not a calendar day.
    if (view["created"].is_number() && view["created"].get<double>() > day_ago) ++last24;
  }
  DiskSpace disk = disk_space(app().root);
  bool admin_off = is_admin_off();
  bool paused = is_paused();
  auto active = active_job_id();
  // When both switches are off, "admin" wins; null means the worker is enabled.
  Json off_by = admin_off ? Json("admin") : paused ? Json("dashboard") : Json();
  Json members = {
      {"mode", mode},
      {"now", finite_or_null(now)},
      {"pc", pc_name()},
      {"owner", owner_name()},
      {"relay", relay_status()},
      {"worker",
       {{"enabled", !admin_off && !paused},
        {"off_by", off_by},
        {"active_job", active ? Json(*active) : Json()},
        {"uptime", finite_or_null(now - app().started)},
        {"approval_required", app().require_local_approval.load()}}},
      {"gpu", gpu_summary()},
      {"disk",
       {{"free", disk.free},
        {"total", disk.total},
        {"jobs_bytes", jobs_bytes},
        {"min_free", limit_value("min_free_disk_bytes")}}},
      {"stats",
       {{"total", total},
        {"done", done},
        {"failed", failed},
        {"frames", frames},
        {"render_seconds", finite_or_null(render_seconds)},
        {"success",
         finals == 0 ? Json() : finite_or_null(static_cast<double>(done) / static_cast<double>(finals))},
        {"last24", last24}}},
      {"local", local_renders()},
      {"activity", activity_feed()},
      {"limits", current_limits()},
      {"schedule",
       {{"enabled", setting_value("window_enabled")},
        {"start", setting_value("window_start_hour")},
        {"end", setting_value("window_end_hour")},
        {"open", in_render_window()}}},
  };
  return {std::move(members), std::move(jobs)};
}
}  // namespace

Json dashboard_state(std::string_view mode) {
  StateParts parts = state_parts(mode);
  parts.members["jobs"] = parts.jobs.to_json();
  return std::move(parts.members);
}

std::string dashboard_state_text(std::string_view mode) {
  StateParts parts = state_parts(mode);
  // The members must not already hold "jobs", or the key would appear twice.
  return json_compact_with_member(parts.members, "jobs", parts.jobs.compact_text());
}
