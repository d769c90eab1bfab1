/*
 * Keeps each job as a folder with a job.json and reads the facts about it back from disk on every
 * call. Listing, counting and sizing walk the folders with error codes instead of exceptions, so a
 * missing folder yields an empty result. State changes go through set_job_state, which edits the
 * caller's Json and then saves it.
 */
#include "jobs.h"

#include <algorithm>

#include "app.h"

fs::path job_dir(std::string_view job_id) { return app().jobs / std::string(job_id); }

std::optional<Json> load_job(std::string_view job_id) {
  auto job = read_json_file(job_dir(job_id) / "job.json");
  if (!job || !job->is_object()) return std::nullopt;
  return job;
}

void save_job(const Json& job) {
  std::string id = job.contains("id") && job["id"].is_string() ? job["id"].get<std::string>() : "";
  auto saved = write_json_atomic(job_dir(id) / "job.json", job);
  if (!saved) log_line("cannot save job " + id + ": " + saved.error());
}

std::vector<Json> all_jobs() {
  std::vector<Json> jobs;
  std::error_code error;
  // An error during the walk ends the loop, and the jobs gathered so far are still returned.
  for (fs::directory_iterator it(app().jobs, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!is_job_id(name)) continue;
    if (auto job = load_job(name)) jobs.push_back(std::move(*job));
  }
  // A job without a numeric `created` counts as 0 and so sorts first.
  auto created = [](const Json& job) {
    return job.contains("created") && job["created"].is_number() ? job["created"].get<double>() : 0.0;
  };
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const Json& a, const Json& b) { return created(a) < created(b); });
  return jobs;
}

bool is_terminal_state(std::string_view state) {
  return state == "done" || state == "failed" || state == "expired" || state == "rejected" ||
         state == "cancelled";
}

void remove_job_files(std::string_view job_id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::error_code ignored;
    fs::remove(job_dir(job_id) / name, ignored);
  }
}

std::vector<std::string> frame_files(std::string_view job_id) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(job_dir(job_id) / "frames", error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("f_") && name.ends_with(".png")) names.push_back(name);
  }
  // Byte order is frame order only for numbers of equal width: "f_10.png" sorts before "f_2.png".
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t dir_size(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // A linked folder is not entered, so a link to a parent cannot make the recursion endless.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      total += dir_size(it->path());
    } else if (it->is_regular_file(ignored)) {
      total += it->file_size(ignored);
    }
  }
  return total;
}

fs::path decision_file(std::string_view job_id, Decision decision) {
  return app().control / "approvals" /
         (std::string(job_id) + (decision == Decision::approve ? ".approve" : ".reject"));
}

fs::path cancel_file(std::string_view job_id) { return app().control / "cancel" / std::string(job_id); }

// The link itself is tested, not its target, so a dangling link counts as present.
bool control_file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void set_job_state(Json& job, const std::string& state, Json extras) {
  if (!job.is_object()) return;
  job["state"] = state;
  job["updated"] = now_secs();
  // Extras are applied after `state` and `updated`, so an extra with one of those keys wins. A
  // null `extras` adds nothing.
  if (extras.is_object()) {
    for (auto& [key, value] : extras.items()) job[key] = value;
  }
  save_job(job);
  std::string error = extras.is_object() ? json_str(extras, "error") : "";
  log_line("job " + json_str(job, "id") + " -> " + state + (error.empty() ? "" : " (" + error + ")"));
}
