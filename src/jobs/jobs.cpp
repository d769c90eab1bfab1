/*
 * Keeps the job records on disk and carries out their state changes, with its folders taken from
 * app(). A change runs through change_job_state in a fixed order: the record in memory, the file,
 * the spent control files, the log line, the notification; a failed save ends the chain there. No
 * lock is taken here. Walks over folders use error codes, so a folder that is missing or cannot be
 * read to its end gives an empty or shorter result.
 */
#include "jobs/jobs.h"

#include <algorithm>
#include <thread>

#include "relay/push.h"
#include "runtime/app.h"

fs::path job_dir(std::string_view job_id) { return app().jobs / std::string(job_id); }

std::optional<Json> load_job(std::string_view job_id) {
  auto job = read_regular_json_file(job_dir(job_id) / "job.json");
  // Callers look members up by name, which a list or a bare number would not allow.
  if (!job || !job->is_object()) return std::nullopt;
  return job;
}

Status write_job(const Json& job) {
  std::string id = json_str(job, "id");
  // Replaced as a whole, so that ctl, which reads without the lock, finds either the old record or
  // the new one.
  Status saved = write_json_atomic(job_dir(id) / "job.json", job);
  if (!saved) log_line("cannot save job " + id + ": " + saved.error());
  return saved;
}

void save_job(const Json& job) { (void)write_job(job); }

std::vector<std::string> job_folder_ids() {
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(app().jobs, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Other names are passed over, so whatever else lies in the jobs folder is not taken for a
    // job.
    if (is_job_id(name)) ids.push_back(std::move(name));
  }
  return ids;
}

double job_created(const Json& job) {
  auto it = job.find("created");
  return it != job.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::vector<Json> all_jobs() {
  std::vector<Json> jobs;
  for (const std::string& id : job_folder_ids()) {
    if (auto job = load_job(id)) jobs.push_back(std::move(*job));
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Json& a, const Json& b) { return job_created(a) < job_created(b); });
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
    std::error_code ignored;
    // Both tests are needed: is_regular_file follows a link and says yes to one that points at a
    // file.
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with("f_") && name.ends_with(".png") && name.size() >= 6) names.push_back(name);
  }
  // Byte order is frame order only while the numbers are padded to one width: f_0009.png precedes
  // f_0010.png, but f_10.png precedes f_9.png. mcp_get_frame takes the last name as the latest
  // frame.
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t dir_size(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    // The entry itself, never what a link points to.
    fs::file_status status = it->symlink_status(status_error);
    // An entry that cannot be examined, for instance because it has just been deleted, is skipped
    // and the rest still counts.
    if (status_error) continue;
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else if (fs::is_regular_file(status)) {
      std::error_code ignored;
      uintmax_t size = it->file_size(ignored);
      if (!ignored) total += size;
    }
  }
  return total;
}

Status restore_interrupted_upload(std::string_view job_id) {
  fs::path folder = job_dir(job_id);
  fs::path upload = folder / "upload.part", scene = folder / "scene.blend";
  std::error_code error;
  // symlink_status sees the entry itself, so even a link to nothing counts as present and is not
  // replaced by the rename below.
  if (fs::exists(fs::symlink_status(upload, error))) return {};
  if (!fs::is_regular_file(fs::symlink_status(scene, error))) return {};
  fs::rename(scene, upload, error);
  if (error) return fail(scene.string() + ": " + error.message());
  log_line("job " + std::string(job_id) + ": interrupted completion, scene.blend back to upload.part");
  return {};
}

int64_t job_frame_count(const Json& settings) {
  // Computed in 128 bits because INT64_MAX - 0 + 1 would overflow 64; it is held at INT64_MAX
  // instead. Frames 1 to 250 give 250, but 10 to 1 give -8, so the result need not be positive.
  __int128 count =
      static_cast<__int128>(json_i64(settings, "frame_end")) - json_i64(settings, "frame_start") + 1;
  return static_cast<int64_t>(std::clamp<__int128>(count, INT64_MIN, INT64_MAX));
}

// --- state changes ---

std::string job_line(const Json& job) {
  // Stands in for missing settings: both ends then count as 0, and the line says 0 - 0 + 1 = 1
  // frame.
  static const Json none;
  const Json& settings = job.contains("settings") ? job["settings"] : none;
  int64_t frames = job_frame_count(settings);
  return json_str(settings, "filename") + " \u00b7 " + std::to_string(frames) + " frame" +
         (frames == 1 ? "" : "s") + " \u00b7 " + std::to_string(json_i64(settings, "resolution_x")) + "x" +
         std::to_string(json_i64(settings, "resolution_y"));
}

namespace {

struct Notification {
  std::string title, body, url, kind;
};

// A request for approval is sent whatever the settings say, since the job waits for an answer;
// notify_finished governs only done and failed.
std::optional<Notification> notification_for(const Json& job, const std::string& state) {
  if (state == "awaiting_approval")
    return Notification{"Approve this render?", job_line(job), "#queue", "approve"};
  if (state != "done" && state != "failed") return std::nullopt;
  if (setting_value("notify_finished") == false) return std::nullopt;
  if (state == "done") return Notification{"Render finished", job_line(job), "#history", "done"};
  return Notification{"Render failed", job_line(job) + " \u00b7 " + json_str(job, "error"), "#history",
                      "failed"};
}

Status change_job_state(Json& job, const std::string& state, Json extras) {
  if (!job.is_object()) return {};
  job["state"] = state;
  job["updated"] = now_secs();
  if (extras.is_object()) {
    // Applied last, so an extra named `state` or `updated` replaces the value set above. The
    // notification therefore reads the state back from the record.
    for (auto& [key, value] : extras.items()) job[key] = value;
  }
  // A failed save returns here with the control files untouched: the record on disk still has its
  // old state, for which an approval or a cancel may yet be needed.
  VELMOR_TRY(write_job(job));
  remove_spent_control_files(json_str(job, "id"), state);
  std::string error = json_str(extras, "error");
  log_line("job " + json_str(job, "id") + " -> " + state + (error.empty() ? "" : " (" + error + ")"));
  if (auto note = notification_for(job, json_str(job, "state"))) {
    // The thread works on its own copies because, once detached, it may outlive `job` and the
    // caller. It also keeps a caller that holds the job lock from waiting for the push.
    std::thread([note = std::move(*note), tag = json_str(job, "id")] {
      push_notify(note.title, note.body, tag, note.url, note.kind);
    }).detach();
  }
  return {};
}

}  // namespace

void set_job_state(Json& job, const std::string& state, Json extras) {
  (void)change_job_state(job, state, std::move(extras));
}

Status set_job_state_saved(Json& job, const std::string& state, Json extras) {
  return change_job_state(job, state, std::move(extras));
}

// --- control files ---

fs::path decision_file(std::string_view job_id, Decision decision) {
  return app().control / "approvals" /
         (std::string(job_id) + (decision == Decision::approve ? ".approve" : ".reject"));
}

fs::path cancel_file(std::string_view job_id) { return app().control / "cancel" / std::string(job_id); }

// Takes the full path instead of asking app(), so ctl can use it as well. The parent folder is
// made on demand, which lets the first approval or cancel succeed.
Status write_control_file(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(path.parent_path().string() + ": " + error.message());
  return write_file_atomic(path, format_local_time(now_secs(), "%c") + "\n");
}

bool control_file_exists(const fs::path& path) {
  std::error_code error;
  // A link counts as present even when its target is missing.
  return fs::exists(fs::symlink_status(path, error));
}

void remove_spent_control_files(std::string_view job_id, std::string_view state) {
  // The id becomes part of paths that are deleted, hence the check. While approval is awaited, the
  // files may still decide the job and stay.
  if (!is_job_id(job_id) || state == "awaiting_approval") return;
  std::vector<fs::path> spent = {decision_file(job_id, Decision::approve), decision_file(job_id, Decision::reject)};
  // A cancel request must outlast the earlier changes: going from awaiting_approval to queued
  // removes the approval files, but a cancel file stays until a state such as `cancelled`.
  if (is_terminal_state(state)) spent.push_back(cancel_file(job_id));
  for (const fs::path& file : spent) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}
