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

#include "base/result.h"

// Path of the running executable; empty when it cannot be read.
std::filesystem::path current_executable_path();

// Where a child's standard output and error go.
enum class ChildOutput {
  file,     // appended to output_file, or the null device when that is empty
  inherit,  // shared with this process (the child reports on our console)
  // Standard input too, and the child stays in our process group, so that a
  // program that asks on the terminal (sudo's password, a confirmation) can
  // read it as the terminal's foreground. Such a child is waited for, never
  // ended with kill_tree: its group is ours.
  terminal,
};

// Another account for a child started by root: its user, group and
// supplementary groups.
struct ChildAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnOptions {
  std::filesystem::path program;  // a name without '/' is looked up in this process's PATH
  std::vector<std::string> args;  // without the program itself
  // The child's whole environment; nullopt inherits this process's environment.
  std::optional<std::map<std::string, std::string>> environment;
  std::filesystem::path working_folder;  // empty: this process's
  // Where standard output and error go, appended; empty: the null device.
  std::filesystem::path output_file;
  ChildOutput output = ChildOutput::file;
  int nice = 0;  // added niceness, 0 = unchanged
  // Runs the program as this account (the output file is opened before the change).
  std::optional<ChildAccount> account;
  // The child is killed when the thread that started it ends (the kernel's
  // parent-death signal follows the forking thread, not the process), and so
  // when this process dies in any way, SIGKILL included. Start such children
  // from a thread that lives as long as they should.
  bool end_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
};

// A started child. An ended child stays a zombie until its ChildProcess is
// destroyed, so pid() keeps naming it (and its process group) for kill_tree
// however long ago it ended: the id cannot be handed to another process.
class ChildProcess {
 public:
  // Starts the program with stdin from the null device, in a new process group
  // (both unless its output is ChildOutput::terminal),
  // with no descriptor of ours but the standard ones and default signal handling.
  // Errors: "<program>: <system message>" when it cannot be started.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // reaps the child if it has ended; never kills it

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended, without waiting. A child whose
  // state cannot be read counts as ended with code -1.
  std::optional<ExitStatus> poll();
  // Waits up to the time-out (forever when nullopt) for the child to end.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended
  std::optional<ExitStatus> status_;
};

// Kills the process, its process group and every descendant found through
// /proc (also those that moved to a group or session of their own), so that
// nothing it started survives. Harmless for a gone process. The id must not
// have been reaped yet (a ChildProcess guarantees that for its own child).
void kill_tree(pid_t pid);

// Processes that run `program` (looked up like SpawnOptions' program) with
// `folder` as their working folder, found through /proc (only those whose
// entries this process may read, so in practice its own user's): leftovers of
// an earlier run that still work in a folder.
std::vector<pid_t> processes_running_in(const std::filesystem::path& program,
                                        const std::filesystem::path& folder);

// Whether a process with that id exists (a zombie counts as gone).
bool process_alive(pid_t pid);

// Makes this process the new parent of orphans among its descendants (in
// place of init), so that processes whose parent died can still be found.
void adopt_orphaned_descendants();
// Kills the trees of every child of this process that is not one of `own`
// (orphans adopted from ended children) and reaps them.
void kill_adopted_processes(const std::vector<pid_t>& own);
