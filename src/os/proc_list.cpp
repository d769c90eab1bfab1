/*
 * Reads the numbered folders of a proc tree afresh on each call and keeps nothing between calls.
 * Processes can end at any moment, so an entry that cannot be examined is left out and an
 * unreadable file reads as empty text. Suspending and resuming share one checked call to kill().
 */
#include "os/proc_list.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/util.h"
#include "os/file.h"

namespace fs = std::filesystem;

namespace {

// Keeps only folder names that are process ids; 0 is refused along with names that are not
// numbers.
std::optional<uint32_t> parse_pid(const std::string& text) {
  auto pid = parse_decimal<uint32_t>(text);
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

std::string read_whole(const fs::path& path) { return read_file(path).value_or(""); }

// The executable's file name; the short kernel name (15 bytes at most) when
// the executable link cannot be read, as for other users' processes.
std::string executable_name(const fs::path& folder) {
  std::error_code error;
  fs::path target = fs::read_symlink(folder / "exe", error);
  if (!error) {
    std::string name = target.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix once the file has been removed or replaced, so "blender (deleted)"
    // still gives "blender".
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return name;
  }
  std::string comm = read_whole(folder / "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::vector<ProcessEntry> list_processes(const fs::path& proc_root) {
  std::vector<ProcessEntry> processes;
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    auto pid = parse_pid(it->path().filename().string());
    struct stat info {};
    // The folder's owner is the process's user. A process that ended since the listing fails the
    // stat and is skipped.
    if (!pid || ::stat(it->path().c_str(), &info) != 0) continue;
    processes.push_back({*pid, executable_name(it->path()), info.st_uid});
  }
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

std::string process_command_line(const fs::path& proc_root, uint32_t pid) {
  std::string line = read_whole(proc_root / std::to_string(pid) / "cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // The arguments are separated by NULs. The trailing ones are dropped first, so "a\0-b\0" becomes
  // "a -b" without a blank at the end.
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

uint32_t current_user_id() { return ::getuid(); }

namespace {
// Ids outside 1..INT_MAX would reach kill() as 0 or negative, which signals
// whole process groups.
bool send_signal(uint32_t pid, int signal_number) {
  // Without the upper bound 4294967295 would turn into -1, which kill() takes as every process it
  // may signal.
  return pid != 0 && pid <= INT_MAX && ::kill(static_cast<pid_t>(pid), signal_number) == 0;
}
}  // namespace

bool suspend_process(uint32_t pid) { return send_signal(pid, SIGSTOP); }

bool resume_process(uint32_t pid) { return send_signal(pid, SIGCONT); }
