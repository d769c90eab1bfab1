#include "dashboard/state.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <map>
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
// Windows; an empty one stays empty), else the host name; "This PC" without
// either, or for a name that is not valid UTF-8.
Json pc_name() {
  const char* variable = std::getenv("COMPUTERNAME");
  std::string name = variable ? variable : host_name();
  if ((!variable && name.empty()) || utf8_lossy(name) != name) return "This PC";
  return name;
}

// Runs work(i) for every i below count. Each job's view lists a folder and
// reads a few files, so a large store is shared out among a few threads. A
// failure inside a thread is raised again on the caller's.
template <class Work>
void for_each_index(size_t count, const Work& work) {
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  workers = std::min(workers, (count + 99) / 100);  // a small store stays on this thread
  auto share = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) work(i);
  };
  if (workers <= 1) return share(0, 1);
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    threads.emplace_back([&, w] {
      try {
        share(w, workers);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    });
  }
  try {
    share(0, workers);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The view of every readable job, in the order of all_jobs (oldest
// `created` first, ties in listing order), each view with its place in the
// queue: 1 for the oldest queued job.
std::vector<Json> ordered_job_views() {
  std::vector<std::string> ids = job_folder_ids();
  std::vector<std::optional<Json>> jobs(ids.size());
  std::vector<Json> views(ids.size());
  for_each_index(ids.size(), [&](size_t i) {
    jobs[i] = load_job(ids[i]);
    if (jobs[i]) views[i] = job_view(*jobs[i], std::nullopt);
  });
  std::vector<size_t> order;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (jobs[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return job_created(*jobs[a]) < job_created(*jobs[b]); });
  std::map<std::string, int64_t> queue;  // id -> first place
  int64_t places = 0;
  for (size_t i : order) {
    if (json_str(*jobs[i], "state") == "queued") queue.emplace(json_str(*jobs[i], "id"), ++places);
  }
  std::vector<Json> result;
  result.reserve(order.size());
  for (size_t i : order) {
    if (auto place = queue.find(json_str(*jobs[i], "id")); place != queue.end()) {
      views[i]["queue_pos"] = place->second;
    }
    result.push_back(std::move(views[i]));
  }
  return result;
}

Json current_limits() {
  std::shared_lock guard(app().limits_lock);
  Json limits = Json::object();
  for (const auto& [key, value] : app().limits) limits[key] = value;
  return limits;
}
}  // namespace

Json dashboard_state(std::string_view mode) {
  Json views = Json::array();
  int64_t total = 0, done = 0, failed = 0, finals = 0, frames = 0, last24 = 0;
  uint64_t jobs_bytes = 0;
  double render_seconds = 0;
  double now = now_secs();
  double day_ago = now - 86'400;
  for (Json& view : ordered_job_views()) {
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
