// The job store: one folder per job under the jobs folder, its whole state in
// job.json, plus the control files through which the owner steers jobs from
// the PC itself. Stateless functions, callable from any thread once the
// worker state is published; holding app().job_lock around every
// read-modify-write of a job is the callers' duty.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

// --- the store ---
fs::path job_dir(std::string_view job_id);  // <jobs>/<id>; the id is not checked
// job.json of the job as a JSON object; none when missing, unreadable or not an object.
std::optional<Json> load_job(std::string_view job_id);
// Writes job.json atomically; a failure is logged as "cannot save job {}: {}"
// and returned. save_job is the same for callers that carry on regardless.
Status write_job(const Json& job);
void save_job(const Json& job);
// Every job of the jobs folder, oldest `created` first (stable).
std::vector<Json> all_jobs();
// The names of the job folders (job ids) in listing order, for callers that
// load the jobs themselves; all_jobs loads them in the same order.
std::vector<std::string> job_folder_ids();
// The order of all_jobs: by `created` (a missing or non-numeric one counts as 0).
double job_created(const Json& job);
bool is_terminal_state(std::string_view state);
// Deletes the named files of the job folder; failures are ignored.
void remove_job_files(std::string_view job_id, const std::vector<std::string>& names);
// Names of the finished frame files (f_*.png), sorted by bytes: regular
// files only, never a link or anything else a scene may have put there.
std::vector<std::string> frame_files(std::string_view job_id);
// Total size of the regular files under a folder; links and what they point
// to are not counted, nor followed into.
uint64_t dir_size(const fs::path& folder);
// A completion cut short after moving the whole upload to scene.blend but
// before recording `validating` leaves an `uploading` job without
// upload.part: this moves scene.blend back, so the bytes are kept and a
// retried completion finds them. Nothing to do when upload.part is there.
Status restore_interrupted_upload(std::string_view job_id);

// frame_end - frame_start + 1 of a job's settings (missing values count as
// 0), held at the int64 range: job.json is read back from disk, so the two
// ends may be anything.
int64_t job_frame_count(const Json& settings);

// --- state changes ---
// The one way a job's state changes: sets `state`, `updated` and the members
// of `extras` (an object, else nothing), saves the job, logs
// "job {} -> {}{}" and, for awaiting_approval, done and failed, sends a push
// notification from a thread of its own. A change is announced only once it
// is on the disk: a failed save is logged as such ("cannot save job …") and
// the change is neither logged nor notified. The record in memory holds the
// new members either way.
void set_job_state(Json& job, const std::string& state, Json extras);
// The same, with the save's outcome for callers that must not carry on (nor
// remove files, nor answer success) when the record cannot be saved.
Status set_job_state_saved(Json& job, const std::string& state, Json extras);
// "scene.blend · 250 frames · 1920x1080": what a notification says of a job.
std::string job_line(const Json& job);

// --- control files ---
enum class Decision { approve, reject };
fs::path decision_file(std::string_view job_id,
                       Decision decision);      // <control>/approvals/<id>.approve|.reject
fs::path cancel_file(std::string_view job_id);  // <control>/cancel/<id>
// A control file holds the local time it was written ("%c").
Status write_control_file(const fs::path& path);
bool control_file_exists(const fs::path& path);
// Removes the control files that can no longer act on a job in `state`: its
// approval files once it no longer awaits approval, and its cancel file too
// once it is final. Nothing happens for an id that is not a job id.
void remove_spent_control_files(std::string_view job_id, std::string_view state);
