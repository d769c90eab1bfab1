// Child processes and the running process itself. Children start in a
// process group of their own, so a child and everything it started can be
// ended together. Any thread may use these; a ChildProcess is owned by one.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

// Path of the running executable; empty when it cannot be read.
std::filesystem::path current_executable_path();

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  // The child's whole environment; nullopt inherits this process's environment.
  std::optional<std::map<std::string, std::string>> environment;
  std::filesystem::path working_folder;  // empty: this process's
  // Where standard output and error go, appended; empty: the null device.
  std::filesystem::path output_file;
  int nice = 0;  // added niceness, 0 = unchanged
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
};

class ChildProcess {
 public:
  // Starts the program with stdin from the null device, in a new process group.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // reaps the child if it has ended; never kills it

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended, without waiting.
  std::optional<ExitStatus> poll();
  // Waits up to the time-out (forever when nullopt) for the child to end.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Kills the process, its process group and every descendant found through
// /proc, so that nothing it started survives. Harmless for a gone process.
void kill_tree(pid_t pid);

// Whether a process with that id exists (a zombie counts as gone).
bool process_alive(pid_t pid);
