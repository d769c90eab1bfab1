#include "dashboard/state.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <shared_mutex>

#include "dashboard/activity.h"
#include "dashboard/job_view.h"
#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "monitor/sysmon.h"
#include "os/accounts.h"
#include "runtime/app.h"

namespace {
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// The name the owner knows this machine by: COMPUTERNAME when set (as on
// Windows), else the host name.
Json pc_name() {
  if (const char* name = std::getenv("COMPUTERNAME")) return utf8_lossy(name);
  std::string host = host_name();
  return host.empty() ? Json("This PC") : Json(utf8_lossy(host));
}

// The views of all jobs. Each view lists a folder and reads a few files, so
// a large store is shared out among a few threads; the views keep the jobs'
// order. A failure inside a thread is raised again on the caller's.
std::vector<Json> job_views(const std::vector<Json>& jobs, const std::vector<std::optional<int64_t>>& positions) {
  std::vector<Json> views(jobs.size());
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  workers = std::min(workers, (jobs.size() + 99) / 100);  // a small store stays on this thread
  auto build = [&](size_t first, size_t step) {
    for (size_t i = first; i < jobs.size(); i += step) views[i] = job_view(jobs[i], positions[i]);
  };
  if (workers <= 1) {
    build(0, 1);
    return views;
  }
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    threads.emplace_back([&, w] {
      try {
        build(w, workers);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    });
  }
  try {
    build(0, workers);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return views;
}

Json current_limits() {
  std::shared_lock guard(app().limits_lock);
  Json limits = Json::object();
  for (const auto& [key, value] : app().limits) limits[key] = value;
  return limits;
}
}  // namespace

Json dashboard_state(std::string_view mode) {
  std::vector<Json> jobs = all_jobs();
  std::vector<std::string> queue;
  for (const Json& job : jobs) {
    if (json_str(job, "state") == "queued") queue.push_back(json_str(job, "id"));
  }
  std::vector<std::optional<int64_t>> positions;
  for (const Json& job : jobs) {
    std::optional<int64_t> position;
    std::string id = json_str(job, "id");
    for (size_t i = 0; i < queue.size(); ++i) {
      if (queue[i] == id) {
        position = static_cast<int64_t>(i) + 1;
        break;
      }
    }
    positions.push_back(position);
  }
  Json views = Json::array();
  int64_t total = 0, done = 0, failed = 0, finals = 0, frames = 0, last24 = 0;
  uint64_t jobs_bytes = 0;
  double render_seconds = 0;
  double now = now_secs();
  double day_ago = now - 86'400;
  for (Json& view : job_views(jobs, positions)) {
    const std::string& state = view["state"].get_ref<const std::string&>();
    ++total;
    if (state == "failed") ++failed;
    if (is_terminal_state(state)) ++finals;
    if (state == "done") {
      ++done;
      frames += json_i64(view, "frames_done");
      if (view["elapsed"].is_number()) render_seconds += view["elapsed"].get<double>();
    }
    int64_t out = json_i64(view, "out_bytes");
    if (out > 0) jobs_bytes += static_cast<uint64_t>(out);
    if (view["created"].is_number() && view["created"].get<double>() > day_ago) ++last24;
    views.push_back(std::move(view));
  }
  DiskSpace disk = disk_space(app().root);
  bool admin_off = is_admin_off();
  bool paused = is_paused();
  auto active = active_job_id();
  Json off_by = admin_off ? Json("admin") : paused ? Json("dashboard") : Json();
  Json state = {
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
        {"success", finals == 0 ? Json() : finite_or_null(static_cast<double>(done) / static_cast<double>(finals))},
        {"last24", last24}}},
      {"jobs", std::move(views)},
      {"local", local_renders()},
      {"activity", activity_feed()},
      {"limits", current_limits()},
      {"schedule",
       {{"enabled", setting_value("window_enabled")},
        {"start", setting_value("window_start_hour")},
        {"end", setting_value("window_end_hour")},
        {"open", in_render_window()}}},
  };
  return state;
}
