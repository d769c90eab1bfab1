// The job store: one folder per job under the jobs folder, its whole state in
// job.json. Stateless functions, callable from any thread; the job lock of
// AppState is the callers' duty for every read-modify-write.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

fs::path job_dir(std::string_view job_id);
// job.json of the job as a JSON object; none when missing, unreadable or not an object.
std::optional<Json> load_job(std::string_view job_id);
// Writes job.json atomically; a failure is logged as "cannot save job {}: {}".
void save_job(const Json& job);
// Every job, oldest `created` first (stable).
std::vector<Json> all_jobs();
bool is_terminal_state(std::string_view state);
// Deletes the named files of the job folder; failures are ignored.
void remove_job_files(std::string_view job_id, const std::vector<std::string>& names);
// Names of the finished frame files (f_*.png), sorted by bytes.
std::vector<std::string> frame_files(std::string_view job_id);
// Total size of the files under a folder; links count as themselves.
uint64_t dir_size(const fs::path& folder);

// The one way a job's state changes: sets `state`, `updated` and the extras,
// saves the job and logs "job {} -> {}{}".
void set_job_state(Json& job, const std::string& state, Json extras);
