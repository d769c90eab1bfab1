// Render supervision. The job lock is held only to examine the job and mark
// it `rendering`, and inside finish_job; never while Blender runs. The loop
// reads job.json without the lock: writers replace it atomically.
#include "jobs/runner.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "jobs/jobs.h"
#include "os/file.h"
#include "runtime/app.h"

namespace {

// Lets render_job report an unavailable device in plain words instead of a bare exit code.
constexpr int exit_code_no_device = 3;

// A missing value becomes null, so render_args.json has the same keys for each job.
Json settings_copy(const Json& job, const char* key) {
  const Json* settings = job.contains("settings") ? &job["settings"] : nullptr;
  if (!settings || !settings->is_object() || !settings->contains(key)) return nullptr;
  return (*settings)[key];
}

std::string render_device() {
  Json device = setting_value("render_device");
  return device.is_string() ? device.get<std::string>() : "OPTIX";
}

Json render_args(const std::string& job_id, const Json& job, const std::string& device) {
  Json args = Json::object();
  args["device"] = device;
  args["job_dir"] = job_dir(job_id).string();
  for (const char* key : {"frame_start", "frame_end", "resolution_x", "resolution_y", "samples"})
    args[key] = settings_copy(job, key);
  return args;
}

// Starts from an empty map and copies only the named variables, so other variables of the worker
// are not put into it. Blender's user folders and temporary files are directed into the data
// folder, and PYTHONNOUSERSITE keeps Python from adding the user's own packages. Unset variables
// are skipped, since a string cannot be built from a null pointer.
std::map<std::string, std::string> blender_environment() {
  std::map<std::string, std::string> environment;
  for (const char* name : {"SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "PATH", "NUMBER_OF_PROCESSORS",
                           "PROCESSOR_ARCHITECTURE", "COMSPEC"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  fs::path user = app().data / "blender_user";
  fs::path temporary = app().data / "tmp";
  environment["BLENDER_USER_CONFIG"] = (user / "config").string();
  environment["BLENDER_USER_SCRIPTS"] = (user / "scripts").string();
  environment["BLENDER_USER_DATAFILES"] = (user / "datafiles").string();
  environment["BLENDER_USER_EXTENSIONS"] = (user / "extensions").string();
  environment["TEMP"] = temporary.string();
  environment["TMP"] = temporary.string();
  environment["TMPDIR"] = temporary.string();
  environment["PYTHONNOUSERSITE"] = "1";
  return environment;
}

// Job and pid change under one lock, so the kill functions never pair one job with another's
// process.
void set_current_render(const std::string& job_id, pid_t pid) {
  AppState& state = app();
  std::lock_guard guard(state.current_lock);
  state.current.job_id = job_id;
  state.current.pid = static_cast<uint32_t>(pid);
}

// The old pid may stay, because both kill functions look at job_id before they use it.
void clear_current_render() {
  AppState& state = app();
  std::lock_guard guard(state.current_lock);
  state.current.job_id.reset();
}

// Modification time of a file in Unix seconds, when it can be read.
std::optional<double> modified_unix_seconds(const fs::path& path) {
  std::error_code error;
  auto modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The file clock may count from another epoch, so its time is converted before it is compared
  // with Unix seconds.
  auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// Either the flag in job.json or the control file is enough. If the record cannot be loaded, the
// file still decides.
bool cancel_wanted(const std::string& job_id) {
  auto job = load_job(job_id);
  if (job && is_cancel_requested(*job)) return true;
  return control_file_exists(cancel_file(job_id));
}

// The first limit that the running render breaks, or none.
std::optional<std::string> broken_limit(const std::string& job_id, double last_progress, double started) {
  const JobTiming& timing = job_timing();
  // Measures the time since progress.json last changed, not the length of a frame. This uses
  // wall-clock time because file times do too; a limit of 20 minutes allows 1200 seconds.
  if (timing.unix_now() - last_progress > 60.0 * static_cast<double>(limit_value("frame_timeout_min")))
    return "frame time limit exceeded";
  // The job limit uses the monotonic clock, so setting the PC's clock does not affect it.
  // Fractions are dropped: with 6 hours, 21600 whole seconds still pass and 21601 do not.
  auto whole_seconds = static_cast<int64_t>(monotonic_seconds() - started);
  if (whole_seconds > limit_value("job_wall_hours") * 3600) return "job time limit exceeded";
  if (dir_size(job_dir(job_id) / "frames") > static_cast<uint64_t>(limit_value("max_output_bytes")))
    return "output size limit exceeded";
  // A running render may use up to half of the reserve: with 14 GiB to keep free, it is stopped
  // below 7 GiB.
  if (disk_space(app().root).free < static_cast<uint64_t>(limit_value("min_free_disk_bytes") / 2))
    return "disk nearly full";
  return std::nullopt;
}

// A reason means that supervision settled the outcome and the exit code says nothing. Without one,
// the exit code decides.
struct RenderEnd {
  std::optional<std::string> reason;
  int exit_code = -1;
};

// Returns only once the child has ended, so the caller may clean up its files. Each round polls,
// waits at most one period, then looks for a cancel and for broken limits; a cancel wins when both
// apply.
RenderEnd supervise(const std::string& job_id, ChildProcess& child) {
  const JobTiming& timing = job_timing();
  double started = monotonic_seconds();
  // Counting from the start makes loading the scene part of the time allowed for the first
  // progress.
  double last_progress = timing.unix_now();
  fs::path progress = job_dir(job_id) / "progress.json";
  for (;;) {
    if (auto status = child.poll()) {
      // A kill by a cancel request that landed just before this poll still
      // counts as a cancel, not as a crash.
      if (status->signal != 0 && cancel_wanted(job_id)) return {"cancelled", -1};
      return {std::nullopt, status->code};
    }
    // Waiting on the child instead of sleeping notices its end at once.
    child.wait(timing.supervision_period);
    std::optional<std::string> reason;
    if (cancel_wanted(job_id)) reason = "cancelled";
    // The time only moves forward, so a progress.json left by an earlier run cannot shorten the
    // allowance.
    if (auto modified = modified_unix_seconds(progress); modified && *modified > last_progress)
      last_progress = *modified;
    if (!reason) reason = broken_limit(job_id, last_progress, started);
    if (reason) {
      kill_tree(child.pid());
      // The kill alone is not enough: waiting collects the child and makes sure it has ended
      // before its frames are tidied.
      child.wait();
      return {reason, -1};
    }
  }
}

// Must run after Blender has ended, or it could delete a frame still being written. A missing
// folder means no work, and a file that cannot be removed does not stop the rest.
void remove_half_written_frames(const std::string& job_id) {
  std::error_code error;
  for (fs::directory_iterator it(job_dir(job_id) / "frames", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("_tmp_")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

JobTiming& job_timing() {
  // Never destroyed: the scheduler thread reads it until the process is gone.
  static JobTiming& timing = *new JobTiming;
  return timing;
}

// Only differences between two readings have a meaning, as the starting point of the steady clock
// is arbitrary.
double monotonic_seconds() {
  const JobTiming& timing = job_timing();
  if (timing.monotonic_now) return timing.monotonic_now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A higher nice value means a lower priority. "below_normal" takes the last line, as does any
// unknown value.
int priority_nice(const Json& priority) {
  if (priority == "idle") return 19;
  if (priority == "normal") return 0;
  return 10;
}

Result<ChildProcess> blender_command(const std::string& job_id, std::string_view script,
                                     const fs::path& argument, std::string_view log_name, int nice) {
  fs::path job = job_dir(job_id);
  // The environment points Blender at these folders, so they must exist before it starts.
  for (const fs::path& folder : {app().data / "blender_user", app().data / "tmp"}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
  }
  const Json& exe = app().config.contains("blender_exe") ? app().config["blender_exe"] : Json();
  SpawnOptions options;
  options.program = exe.is_string() ? exe.get<std::string>() : std::string();
  // Blender handles its arguments in order, so the switch against embedded scripts must stand
  // before the scene, and the script after it so that it finds the scene loaded. Blender ignores
  // what follows "--", which leaves the last argument to the script.
  options.args = {"-b",
                  "--factory-startup",
                  "--disable-autoexec",
                  (job / "scene.blend").string(),
                  "-P",
                  (app().scripts / script).string(),
                  "--",
                  argument.string()};
  options.environment = blender_environment();
  options.working_folder = job;
  options.output_file = job / log_name;
  options.nice = nice;
  // A killed worker takes its Blender with it; Blender runs on the scheduler
  // thread, which lives as long as the worker.
  options.end_with_parent = true;
  if (options.program.empty()) return fail("no blender_exe configured");
  return ChildProcess::spawn(options);
}

// Claims the job under the lock, renders without it, then turns the outcome into one final state.
// It blocks until that state is recorded or the job is gone.
void render_job(const std::string& job_id) {
  // Read once, so the arguments and a later error message name the same device even if the setting
  // changes during the render.
  std::string device = render_device();
  int64_t expected = 0;
  {
    std::lock_guard guard(app().job_lock);
    auto job = load_job(job_id);
    // Checked again under the lock, because the job may have been cancelled or removed since it
    // was picked.
    if (!job || !job->contains("state") || (*job)["state"] != "queued") return;
    // A failed write shows up as a failed script and its exit code.
    (void)write_json_atomic(job_dir(job_id) / "render_args.json", render_args(job_id, *job, device));
    // A job that already has a start time keeps it.
    Json started = job->contains("started") && !(*job)["started"].is_null() ? (*job)["started"]
                                                                            : Json(job_timing().unix_now());
    set_job_state(*job, "rendering", Json{{"started", started}});
    const Json settings = job->contains("settings") ? (*job)["settings"] : Json::object();
    // Both ends count: frames 1 to 10 make 10.
    expected = json_i64(settings, "frame_end") - json_i64(settings, "frame_start") + 1;
  }

  auto child = blender_command(job_id, "blender_render.py", job_dir(job_id) / "render_args.json",
                               "render.log", priority_nice(setting_value("priority")));
  if (!child) {
    // finish_job takes the job lock itself, so it may be called only after the block above has
    // released it.
    finish_job(job_id, "failed", "cannot start Blender: " + child.error());
    return;
  }
  // A cancel that comes before this line finds no pid to kill, but it is not lost: supervise looks
  // for the request itself.
  set_current_render(job_id, child->pid());
  RenderEnd end = supervise(job_id, *child);
  clear_current_render();
  remove_half_written_frames(job_id);

  if (end.reason == "cancelled") return finish_job(job_id, "cancelled", std::nullopt);
  if (end.reason) return finish_job(job_id, "failed", *end.reason);
  // A cancel that came as Blender ended on its own wins over its exit code.
  if (is_cancel_requested(load_job(job_id).value_or(Json())))
    return finish_job(job_id, "cancelled", std::nullopt);
  // Must come before the general test for a non-zero code, which would hide this clearer message.
  if (end.exit_code == exit_code_no_device)
    return finish_job(job_id, "failed", "render device " + device + " not available (no silent fallback)");
  if (end.exit_code != 0) {
    std::string error = "blender exited with code " + std::to_string(end.exit_code);
    if (std::string line = last_error_line(job_id, "render.log"); !line.empty()) error += ": " + line;
    return finish_job(job_id, "failed", error);
  }
  // Exit code 0 does not prove that the frames exist, so they are counted. With 10 expected and 9
  // found, the job fails with "only 9/10 frames written".
  auto count = static_cast<int64_t>(frame_files(job_id).size());
  if (count != expected) {
    return finish_job(job_id, "failed",
                      "only " + std::to_string(count) + "/" + std::to_string(expected) + " frames written");
  }
  finish_job(job_id, "done", std::nullopt);
}

void finish_job(const std::string& job_id, std::string_view state, std::optional<std::string> error) {
  // A render's end must reach job.json: a job left `rendering` can be neither
  // downloaded nor cancelled. A failure (out of descriptors, say) is logged and
  // tried again after a pause, without the job lock, for as long as the job
  // record exists. The pause doubles up to 30 times its first length, so a
  // lasting fault does not flood the log.
  auto pause = job_timing().final_state_retry;
  for (;;) {
    {
      std::lock_guard guard(app().job_lock);
      std::error_code error_code;
      // The job counts as gone only if the check itself worked. An error while looking is treated
      // as a passing fault and leads to another try.
      if (!fs::exists(job_dir(job_id) / "job.json", error_code) && !error_code) {
        log_line("job " + job_id + " is gone: its end (" + std::string(state) + ") is not recorded");
        return;
      }
      // Loaded anew on each try, because others may have changed the record while the lock was
      // free.
      auto job = load_job(job_id);
      if (job) {
        double now = job_timing().unix_now();
        // JSON has no infinity or NaN, so an unusable clock reading is stored as null.
        Json extras{{"finished", std::isfinite(now) ? Json(now) : Json()}};
        if (error) extras["error"] = *error;
        if (set_job_state_saved(*job, std::string(state), std::move(extras))) return;
      } else {
        log_line("cannot load job " + job_id + " to record its end (" + std::string(state) + ")");
      }
    }
    std::this_thread::sleep_for(pause);
    // With a first pause of 1 second, the waits are 1, 2, 4, 8, 16 and then 30 seconds for good.
    pause = std::min(pause * 2, job_timing().final_state_retry * 30);
  }
}

// Accepts only a real true, and also takes null, which render_job passes when the record cannot be
// loaded.
bool is_cancel_requested(const Json& job) {
  return job.is_object() && job.contains("cancel_requested") && job["cancel_requested"] == true;
}

// The pid is copied under the lock and the kill happens outside it, so other threads need not wait
// for the process tree to end.
void kill_running_render(const std::string& job_id) {
  std::optional<pid_t> pid;
  {
    AppState& state = app();
    std::lock_guard guard(state.current_lock);
    // Without this match, cancelling a waiting job would end the render of another.
    if (state.current.job_id == job_id) pid = static_cast<pid_t>(state.current.pid);
  }
  if (pid) kill_tree(*pid);
}

void kill_current_blender() {
  std::optional<pid_t> pid;
  {
    AppState& state = app();
    std::lock_guard guard(state.current_lock);
    if (state.current.job_id) pid = static_cast<pid_t>(state.current.pid);
  }
  if (pid) kill_tree(*pid);
}

void kill_leftover_blender(const std::string& job_id) {
  const Json& exe = app().config.contains("blender_exe") ? app().config["blender_exe"] : Json();
  if (!exe.is_string() || exe.get<std::string>().empty()) return;
  // The search gets the configured program and the job's folder, which blender_command sets as the
  // working folder; changing it there would break this lookup.
  for (pid_t pid : processes_running_in(exe.get<std::string>(), job_dir(job_id))) {
    log_line("job " + job_id + ": ending Blender process " + std::to_string(pid) + " left by an earlier run");
    kill_tree(pid);
  }
}

// Gives the last line in the final 64 KiB of the log that contains "Error", matched with that
// capital. The result is empty if the log cannot be read or has no such line, and render_job then
// reports the exit code alone.
std::string last_error_line(const std::string& job_id, std::string_view log_name) {
  constexpr uint64_t tail_bytes = 64 * 1024;
  constexpr size_t longest = 300;
  auto text = read_regular_file_tail(job_dir(job_id) / std::string(log_name), tail_bytes);
  if (!text) return {};
  std::string found;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    // Each later match replaces the earlier one, so the line nearest the end of the log remains.
    if (line.find("Error") != std::string_view::npos) found = line;
    start = end + 1;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!found.empty() && blank(found.back())) found.pop_back();
  size_t first = 0;
  while (first < found.size() && blank(found[first])) ++first;
  found.erase(0, first);
  if (found.size() > longest) {
    // Cut before a character, not inside a UTF-8 sequence.
    size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(found[cut]) & 0xC0) == 0x80) --cut;
    // The limit counts bytes. If a three-byte character starts at index 299, the cut moves back
    // from 300 to 299 and drops it whole.
    found.resize(cut);
  }
  for (char& c : found) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  // job.json holds UTF-8 only: a line that is not keeps its ASCII.
  try {
    (void)Json(found).dump();
  } catch (const std::exception&) {
    for (char& c : found) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  return found;
}
