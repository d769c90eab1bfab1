// The watch mode: finds the Blender renders that the owner started by hand
// (own user only), reports them in <data>/local/status.json with previews of
// their newest frames, and suspends and resumes them on pause requests
// (<id>.pause files made by the dashboard). One working instance per user
// session. The loop runs on one thread; resume_suspended may be called from
// any thread. The worker reads the results through with_pause_asked.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

// Runs the watch until the process ends; returns at once, successfully, when
// another instance already works. Errors: "cannot read {}", or the system's
// text when the watch folder cannot be made.
Status run_watch(const fs::path& config_path);

struct WatchOptions {
  std::chrono::milliseconds period{2000};  // sleep after each pass
  fs::path proc_root = "/proc";
  // The command form ends on Ctrl+C and the like after resuming every render
  // it suspended; the desktop app resumes them itself when it quits.
  bool exit_on_stop_signals = true;
};
Status run_watch(const fs::path& config_path, const WatchOptions& options);

// The desktop app's watch thread: runs the watch and drops its result.
void watch_thread_entry(const fs::path& config_path);

// Resumes every render this process suspended, writes an empty
// suspended.json, and from then on suspends nothing more.
void resume_suspended();

// A watch id that may become a file name in the watch folder: letters,
// digits, '.', '_' and '-', but not "." or "..".
bool is_plain_name(std::string_view id);
// <watch folder>/<id>.pause, or nullopt for an id that is not a plain name.
std::optional<fs::path> pause_request_path(const fs::path& watch_folder, std::string_view id);
// The jobs of a status.json, each object with pause_asked added; needs the
// published worker state.
Json::array_t with_pause_asked(const Json& jobs);

// --- the parts of a pass ---

// What run_watch keeps between passes.
struct WatchMemory {
  std::map<uint32_t, std::string> command_lines;  // Blender processes only
  std::map<std::string, double> previews;         // id -> time of the frame copied last
};

std::set<uint32_t> find_blender_processes(const fs::path& proc_root);
std::vector<uint32_t> still_running_pids(const Json& values, const std::set<uint32_t>& running);
// One pass: lists the renders, applies pause requests, writes the previews,
// suspended.json and status.json. Never fails.
void watch_pass(const fs::path& watch_folder, WatchMemory& memory, const fs::path& proc_root);

struct FrameTiming {
  Json avg_frame;  // seconds per frame, or null
  Json eta;        // seconds still needed, or null
};
// From the frame times (ascending) and the expected frame count (0 when unknown).
FrameTiming frame_timing(const std::vector<double>& frame_times, uint64_t total);
