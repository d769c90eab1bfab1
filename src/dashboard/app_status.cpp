/*
 * Cuts the dashboard's state document down to what the phone shows. Each job is reduced to a fixed
 * set of keys, then the list is sorted newest first and shortened, and the remaining parts are
 * picked the same way. Keys that the state lacks come out as null, so the phone gets the same
 * shape each time.
 */
#include "dashboard/app_status.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "dashboard/state.h"
#include "runtime/app.h"

namespace {

constexpr size_t max_jobs = 60;

const std::vector<std::string>& job_keys() {
  static const std::vector<std::string> keys = {
      "id",          "state",     "filename",  "frame_start", "frame_end",   "frames_total",
      "frames_done", "res",       "samples",   "requester",   "created",     "started",
      "finished",    "elapsed",   "eta",       "last_frame",  "has_preview", "latest_frame",
      "error",       "queue_pos", "out_bytes", "size"};
  return keys;
}

const std::vector<std::string>& gpu_keys() {
  static const std::vector<std::string> keys = {"ok",    "name",        "util",     "temp",
                                                "power", "power_limit", "mem_used", "mem_total"};
  return keys;
}

// A key that orders doubles totally (negative zero before zero, NaN at the
// ends), so that the sort below is well defined on any value.
int64_t total_order_key(double value) {
  auto bits = std::bit_cast<int64_t>(value);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Expects a job that went through pick_keys with job_keys, so that "created" is present; a value
// that is not a number sorts as 0.
int64_t created_key(const Json& job) {
  const Json& created = job["created"];
  return total_order_key(created.is_number() ? created.get<double>() : 0.0);
}

}  // namespace

Json pick_keys(const Json& source, const std::vector<std::string>& keys) {
  Json picked = Json::object();
  for (const std::string& key : keys) {
    picked[key] = source.is_object() && source.contains(key) ? source[key] : Json();
  }
  return picked;
}

Json app_status() {
  Json state = dashboard_state("remote");
  Json::array_t jobs;
  if (state.contains("jobs") && state["jobs"].is_array()) {
    for (const Json& job : state["jobs"]) jobs.push_back(pick_keys(job, job_keys()));
  }
  // Sorting comes before the cut, so the jobs dropped are the oldest. Jobs with equal times keep
  // the order of the state document.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Json& a, const Json& b) { return created_key(a) > created_key(b); });
  if (jobs.size() > max_jobs) jobs.resize(max_jobs);

  Json status = pick_keys(state, {"now", "pc", "worker", "stats"});
  status["gpu"] = pick_keys(state.contains("gpu") ? state["gpu"] : Json(), gpu_keys());
  status["disk"] = pick_keys(state.contains("disk") ? state["disk"] : Json(), {"free", "total"});
  std::string name = relay_name();
  status["name"] = name.empty() ? Json() : Json(name);
  status["jobs"] = std::move(jobs);
  // Only a stored false turns this off; a setting of any other value counts as on.
  status["notify_finished"] = setting_value("notify_finished") != false;
  return status;
}
