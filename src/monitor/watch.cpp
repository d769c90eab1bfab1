/*
 * Follows the current user's Blender processes in a loop, joins them with the *.job.json
 * descriptors of the watch folder, and writes previews and a status file. run_watch sets
 * everything up, takes the instance lock, adopts processes left suspended by an earlier run and
 * then repeats watch_pass. The suspended pids live in one locked state that the passes share with
 * resume_suspended, which may come from another thread. They are also kept in suspended.json, so
 * that a later run can still resume them.
 */
#include "monitor/watch.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "os/instance_lock.h"
#include "os/proc_list.h"
#include "os/stop_signals.h"
#include "runtime/app.h"

namespace {

// The processes this process suspended and has not resumed, in order of
// suspension. resume_suspended ends suspension for good.
struct SuspendedPids {
  std::mutex lock;  // guards every member; the file is written under it too
  std::vector<uint32_t> pids;
  // Without this flag, a pass running beside resume_suspended could suspend a render again just
  // after it was resumed.
  bool resumed_for_good = false;
  fs::path watch_folder;  // set by run_watch
  fs::path proc_root = "/proc";
};

// Built on first use, which C++ makes thread-safe; the members still need the lock.
SuspendedPids& suspended() {
  static SuspendedPids state;
  return state;
}

void write_suspended_file(const fs::path& watch_folder, const std::vector<uint32_t>& pids) {
  // The folder is empty until run_watch has set it, so an earlier resume_suspended writes no file.
  if (watch_folder.empty()) return;
  (void)write_json_atomic(watch_folder / "suspended.json", Json(pids));
}

bool contains(const std::vector<uint32_t>& list, uint32_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

const RE2& background_pattern() {
  // The flag needs white space on both sides. collect_records adds a space to the command line so
  // that a final -b matches too.
  static const RE2 pattern(R"(\s(-b|--background)\s)");
  return pattern;
}

const RE2& scene_pattern() {
  // Captures the file name without its folders: "/work/shot 1.blend" gives "shot 1.blend". Spaces
  // belong to the name; slashes, backslashes and quotes end it.
  static const RE2 pattern(R"(([^\\/"]+\.blend))");
  return pattern;
}

struct WatchRecord {
  std::string id;
  Json descriptor;
  std::vector<uint32_t> pids;
};

struct Frame {
  fs::path path;
  double time = 0;
};

bool is_png_name(const std::string& name) {
  // "0001.PNG" passes: its dot is at 4 of 8 characters, which leaves 4. A bare ".png" has no name
  // before the dot and is refused.
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.size() - dot == 4 &&
         ascii_lower(name.substr(dot + 1)) == "png";
}

double unix_seconds(fs::file_time_type time) {
  // The file clock may count from another epoch than Unix time, hence the conversion. Times before
  // 1970 become 0.
  auto system = std::chrono::file_clock::to_sys(time);
  double seconds = std::chrono::duration<double>(system.time_since_epoch()).count();
  return seconds < 0 ? 0.0 : seconds;
}

// The PNG frames of a folder, oldest first; equal times keep listing order.
std::vector<Frame> list_frames(const fs::path& folder) {
  std::vector<Frame> frames;
  std::error_code error;
  // A folder that cannot be opened gives no frames, and an error on the way keeps those found so
  // far. Trouble with a single file goes to entry_error and does not end the listing.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!is_png_name(it->path().filename().string())) continue;
    uint64_t size = it->file_size(entry_error);
    // An empty file holds no picture yet and must not count as a finished frame.
    if (entry_error || size == 0) continue;
    fs::file_time_type written = it->last_write_time(entry_error);
    frames.push_back({it->path(), entry_error ? 0.0 : unix_seconds(written)});
  }
  std::stable_sort(frames.begin(), frames.end(),
                   [](const Frame& a, const Frame& b) { return a.time < b.time; });
  return frames;
}

// A total that counts: an integer of at least 1.
uint64_t frame_total(const Json& descriptor) {
  // 250 gives 250, while -5, 24.0 and a missing total give 0, which the callers take as unknown.
  auto total = descriptor.find("total");
  if (total == descriptor.end() || !total->is_number_integer()) return 0;
  if (total->is_number_unsigned()) return total->get<uint64_t>();
  int64_t value = total->get<int64_t>();
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// JSON has no form for infinity or NaN.
Json finite_or_null(const Json& value) {
  return value.is_number_float() && !std::isfinite(value.get<double>()) ? Json(nullptr) : value;
}

// Descriptors come first and claim the processes whose command line contains their match text.
// Background renders that nobody claimed then get a record of their own.
std::vector<WatchRecord> collect_records(const fs::path& watch_folder, const WatchMemory& memory) {
  std::vector<WatchRecord> records;
  std::set<uint32_t> claimed;
  std::error_code error;
  constexpr std::string_view suffix = ".job.json";
  for (fs::directory_iterator it(watch_folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = utf8_lossy(it->path().filename().string());
    if (!name.ends_with(suffix)) continue;
    // "shot1.job.json" gives "shot1"; a file named just ".job.json" gives an empty id, which the
    // next test refuses.
    std::string id = name.substr(0, name.size() - suffix.size());
    // Ids end up in file names (<id>.png, <id>.pause): only plain names.
    if (!is_plain_name(id)) continue;
    auto descriptor = read_json_file(it->path());
    if (!descriptor || !descriptor->is_object()) continue;
    WatchRecord record{id, *descriptor, {}};
    std::string match = json_str(*descriptor, "match");
    // An empty text is found in every command line and would claim all processes.
    if (!match.empty()) {
      for (const auto& [pid, command_line] : memory.command_lines) {
        if (command_line.find(match) == std::string::npos) continue;
        record.pids.push_back(pid);
        claimed.insert(pid);
      }
    }
    // Kept even without a process, so that watch_pass can report a finished or stopped render from
    // its frames.
    records.push_back(std::move(record));
  }
  for (const auto& [pid, command_line] : memory.command_lines) {
    // A Blender without the background flag is taken as an open program and not listed, unless a
    // descriptor claims it.
    if (claimed.count(pid) || !RE2::PartialMatch(command_line + " ", background_pattern())) continue;
    std::string scene;
    std::string title = RE2::PartialMatch(command_line, scene_pattern(), &scene) ? scene : "Blender render";
    // An id such as "blender-4711" is a plain name, so pause requests work here too. Without
    // frames_dir the record has no frames, timing or preview.
    records.push_back({"blender-" + std::to_string(pid), Json{{"title", title}}, {pid}});
  }
  return records;
}

// Suspends the record's processes that are not suspended yet.
void hold_processes(const std::vector<uint32_t>& pids, std::set<uint32_t>& held) {
  SuspendedPids& state = suspended();
  for (uint32_t pid : pids) {
    // Marked before the checks below: a pid suspended in an earlier pass must be in held again, or
    // the end of this pass would resume it.
    held.insert(pid);
    std::lock_guard guard(state.lock);
    if (state.resumed_for_good || contains(state.pids, pid)) continue;
    // Recorded only on success, so a failed attempt is made again in the next pass.
    if (suspend_process(pid)) state.pids.push_back(pid);
  }
}

// The keep-or-resume test of the end of a pass.
bool resume_unless_held(const std::set<uint32_t>& running, const std::set<uint32_t>& held, uint32_t pid) {
  if (!running.count(pid)) return false;
  if (held.count(pid)) return true;
  return !resume_process(pid);
}

}  // namespace

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // No separator is allowed, so an id cannot lead to another folder.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::optional<fs::path> pause_request_path(const fs::path& watch_folder, std::string_view id) {
  if (!is_plain_name(id)) return std::nullopt;
  return watch_folder / (std::string(id) + ".pause");
}

Json::array_t with_pause_asked(const Json& jobs) {
  Json::array_t marked;
  if (!jobs.is_array()) return marked;
  fs::path watch_folder = app().data / "local";
  for (const Json& job : jobs) {
    if (!job.is_object()) continue;
    Json copy = job;
    auto request = pause_request_path(watch_folder, json_str(job, "id"));
    std::error_code error;
    // symlink_status looks at the entry itself, so even a link to nowhere counts as a request,
    // just as in watch_pass. An id that is not plain gives false.
    copy["pause_asked"] = request && fs::exists(fs::symlink_status(*request, error));
    marked.push_back(std::move(copy));
  }
  return marked;
}

std::set<uint32_t> find_blender_processes(const fs::path& proc_root) {
  std::set<uint32_t> blender;
  uint32_t user = current_user_id();
  for (const ProcessEntry& process : list_processes(proc_root)) {
    std::string name = ascii_lower(process.name);
    if (process.uid == user && (name == "blender" || name == "blender.exe")) blender.insert(process.pid);
  }
  return blender;
}

std::vector<uint32_t> still_running_pids(const Json& values, const std::set<uint32_t>& running) {
  std::vector<uint32_t> pids;
  if (!values.is_array()) return pids;
  for (const Json& value : values) {
    if (!value.is_number_integer()) continue;
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0) continue;
    uint64_t pid = value.get<uint64_t>();
    // The range is checked before the cast: 4294967301 would otherwise turn into pid 5.
    if (pid <= UINT32_MAX && running.count(static_cast<uint32_t>(pid)))
      pids.push_back(static_cast<uint32_t>(pid));
  }
  return pids;
}

// The pace is the median of up to 20 newest gaps, so one slow frame hardly shifts it. Times 0, 10,
// 20, 90 give gaps 10, 10, 70 and a pace of 10; with a total of 10, six frames remain and eta is
// 60. For an even number of gaps the upper middle one is taken. With fewer than two frames both
// values stay null.
FrameTiming frame_timing(const std::vector<double>& frame_times, uint64_t total) {
  FrameTiming timing{nullptr, nullptr};
  size_t done = frame_times.size();
  size_t window = std::min<size_t>(done, 21);
  if (window < 2) return timing;
  std::vector<double> gaps;
  for (size_t i = done - window + 1; i < done; ++i) gaps.push_back(frame_times[i] - frame_times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  double per_frame = gaps[gaps.size() / 2];
  timing.avg_frame = finite_or_null(Json(per_frame));
  bool finished = total > 0 && done >= total;
  // Not finished with a known total means total > done, so the unsigned subtraction below cannot
  // wrap.
  if (!finished && total > 0 && per_frame > 0) {
    timing.eta = finite_or_null(Json(per_frame * static_cast<double>(total - done)));
  }
  return timing;
}

void watch_pass(const fs::path& watch_folder, WatchMemory& memory, const fs::path& proc_root) {
  std::set<uint32_t> running = find_blender_processes(proc_root);
  // Forgotten as soon as the process is gone, because the system may give its pid to a new one. A
  // command line is read only once per remembered pid.
  std::erase_if(memory.command_lines, [&](const auto& entry) { return !running.count(entry.first); });
  for (uint32_t pid : running) {
    if (!memory.command_lines.count(pid)) memory.command_lines[pid] = process_command_line(proc_root, pid);
  }

  // Filled across all records: a process matched by two descriptors stays suspended while either
  // has a pause request.
  std::set<uint32_t> held;
  Json jobs = Json::array();
  for (const WatchRecord& record : collect_records(watch_folder, memory)) {
    std::error_code error;
    bool pause_asked = fs::exists(fs::symlink_status(watch_folder / (record.id + ".pause"), error));
    if (pause_asked) hold_processes(record.pids, held);

    std::string frames_dir = json_str(record.descriptor, "frames_dir");
    std::vector<Frame> frames = frames_dir.empty() ? std::vector<Frame>() : list_frames(frames_dir);
    uint64_t total = frame_total(record.descriptor);
    bool finished = total > 0 && frames.size() >= total;
    // No process and no frames means there is nothing to show yet. With frames but no process, the
    // record is reported as stopped or finished.
    if (record.pids.empty() && !finished && frames.empty()) continue;

    if (!frames.empty()) {
      const Frame& newest = frames.back();
      auto copied = memory.previews.find(record.id);
      // Any change of time triggers a copy, also a step back when the newest frame was deleted.
      // The time is remembered only after a successful write, so a failed copy is tried again.
      if (copied == memory.previews.end() || copied->second != newest.time) {
        auto bytes = read_file(newest.path);
        if (bytes && write_file_atomic(watch_folder / (record.id + ".png"), *bytes)) {
          memory.previews[record.id] = newest.time;
        }
      }
    }

    std::vector<double> times;
    for (const Frame& frame : frames) times.push_back(frame.time);
    FrameTiming timing = frame_timing(times, total);
    std::string title = json_str(record.descriptor, "title");
    // Passed on as written: a total of 24.0 still shows here although frame_total ignores it.
    auto frames_total = record.descriptor.find("total");
    // The order decides: with all frames there, the state is finished even if a process still runs
    // or a pause is asked.
    const char* state = finished              ? "finished"
                        : record.pids.empty() ? "stopped"
                        : pause_asked         ? "paused"
                                              : "rendering";
    jobs.push_back({
        {"avg_frame", timing.avg_frame},
        {"eta", timing.eta},
        {"frames_done", frames.size()},
        {"frames_total", frames_total == record.descriptor.end() ? Json(nullptr) : *frames_total},
        {"has_preview", memory.previews.count(record.id) > 0},
        {"id", record.id},
        {"state", state},
        {"stoppable", !record.pids.empty()},
        {"title", title.empty() ? record.id : title},
    });
  }

  {
    SuspendedPids& state = suspended();
    std::lock_guard guard(state.lock);
    // Runs after all records, when held is complete. The test itself resumes the processes that
    // are no longer held, and the file is written under the same lock so that it matches the list.
    std::erase_if(state.pids, [&](uint32_t pid) { return !resume_unless_held(running, held, pid); });
    write_suspended_file(watch_folder, state.pids);
  }
  (void)write_json_atomic(watch_folder / "status.json", Json{{"jobs", std::move(jobs)}, {"t", now_secs()}});
}

void resume_suspended() {
  SuspendedPids& state = suspended();
  std::set<uint32_t> running = find_blender_processes(state.proc_root);
  std::lock_guard guard(state.lock);
  for (uint32_t pid : state.pids) {
    // A pid that no longer belongs to a running Blender may have passed to another program and is
    // left alone.
    if (running.count(pid)) resume_process(pid);
  }
  state.pids.clear();
  // Set under the same lock as the resuming, so a pass that waits in hold_processes sees it before
  // it can suspend anything.
  state.resumed_for_good = true;
  write_suspended_file(state.watch_folder, state.pids);
}

Status run_watch(const fs::path& config_path) { return run_watch(config_path, WatchOptions{}); }

Status run_watch(const fs::path& config_path, const WatchOptions& options) {
  // First of all, before any thread exists: a stop during start-up ends the
  // process cleanly too.
  if (options.exit_on_stop_signals) exit_on_stop_signal([](const std::string&) { resume_suspended(); });
  auto config = read_json_file(config_path);
  if (!config) return fail("cannot read " + config_path.string());
  std::string root = json_str(*config, "root");
  fs::path data = fs::path(root) / "data";
  fs::path watch_folder = data / "local";
  std::error_code error;
  fs::create_directories(watch_folder, error);
  if (error) return fail(error.message());

  auto lock = InstanceLock::acquire("ZuvaLocalWatch", data);
  // Three outcomes: an error is handed on, an empty value means another instance works and ends
  // this one successfully, and a lock lets the watch start.
  if (!lock) return std::move(lock).take_error();
  if (!lock->has_value()) return {};
  // Held for the life of the process.
  static std::optional<InstanceLock> instance;
  instance.emplace(std::move(**lock));

  {
    SuspendedPids& state = suspended();
    std::lock_guard guard(state.lock);
    state.watch_folder = watch_folder;
    state.proc_root = options.proc_root;
  }

  // Must happen before the first pass, which overwrites the file. Adopted processes are resumed by
  // that pass unless their pause request still stands.
  auto previous = read_json_file(watch_folder / "suspended.json");
  if (previous && previous->is_array()) {
    std::vector<uint32_t> adopted = still_running_pids(*previous, find_blender_processes(options.proc_root));
    SuspendedPids& state = suspended();
    std::lock_guard guard(state.lock);
    state.pids = std::move(adopted);
  }

  // Starts empty, so the first pass copies each preview anew.
  WatchMemory memory;
  for (;;) {
    watch_pass(watch_folder, memory, options.proc_root);
    std::this_thread::sleep_for(options.period);
  }
}

// run_watch comes back only when the set-up fails or another instance works; the thread then ends
// without a report.
void watch_thread_entry(const fs::path& config_path) {
  WatchOptions options;
  options.exit_on_stop_signals = false;
  (void)run_watch(config_path, options);
}
