// Children are started with fork and execve rather than posix_spawn because
// the niceness must be set in the child before the program runs (a later
// setpriority would miss threads the program starts at once). Between fork and
// execve the child calls only async-signal-safe functions on data prepared
// before the fork.
//
// An ended child is observed with WNOWAIT and reaped only when its
// ChildProcess goes away, so its id and process group id stay reserved and a
// kill by id can never hit an unrelated process that reused the number.
#include "os/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

std::filesystem::path current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

namespace {

using Clock = std::chrono::steady_clock;

// --- starting a child ---

// Everything the child needs, built before the fork so the child allocates nothing.
struct ExecPlan {
  std::string program;
  std::vector<std::string> arg_texts;
  std::vector<char*> argv;
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char* const* environment = nullptr;
  std::string output;  // empty: keep ours
  bool share_terminal = false;  // keep our standard input and process group
  std::string working_folder;
  int nice = 0;
  std::optional<ChildAccount> account;
  bool end_with_parent = false;
  pid_t parent = 0;
};

// The program as given when it holds a '/', else the first executable match on PATH.
std::string resolve_program(const std::filesystem::path& program) {
  std::string name = program.string();
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::stringstream folders(search ? search : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;  // execve reports it missing
}

ExecPlan make_plan(const SpawnOptions& options) {
  ExecPlan plan;
  plan.program = resolve_program(options.program);
  plan.arg_texts.push_back(options.program.string());
  plan.arg_texts.insert(plan.arg_texts.end(), options.args.begin(), options.args.end());
  for (auto& text : plan.arg_texts) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) plan.env_texts.push_back(name + "=" + value);
    for (auto& text : plan.env_texts) plan.envp.push_back(text.data());
    plan.envp.push_back(nullptr);
    plan.environment = plan.envp.data();
  } else {
    plan.environment = environ;
  }
  if (options.output == ChildOutput::file) {
    plan.output = options.output_file.empty() ? "/dev/null" : options.output_file.string();
  }
  plan.share_terminal = options.output == ChildOutput::terminal;
  plan.working_folder = options.working_folder.string();
  plan.nice = options.nice;
  plan.account = options.account;
  plan.end_with_parent = options.end_with_parent;
  plan.parent = ::getpid();
  return plan;
}

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void child_failed(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Makes `fd` the standard descriptor `target`, open across execve.
bool install_as(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the forked child.
[[noreturn]] void exec_child(const ExecPlan& plan, int report) {
  if (!plan.share_terminal) ::setpgid(0, 0);
  if (plan.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
    // The parent may have died before the signal was asked for.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Ignored signals survive execve; so does the signal mask (the service blocks
  // SIGTERM in every thread). The child starts with neither.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!plan.share_terminal) {
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !install_as(input, 0)) child_failed(report, errno);
  }
  if (!plan.output.empty()) {
    int output = ::open(plan.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0 || !install_as(output, 1) || !install_as(output, 2)) child_failed(report, errno);
  }
  if (!plan.working_folder.empty() && ::chdir(plan.working_folder.c_str()) != 0) child_failed(report, errno);
  if (plan.nice != 0) {
    errno = 0;
    if (::nice(plan.nice) == -1 && errno != 0) child_failed(report, errno);
  }
  if (plan.account) {
    const ChildAccount& account = *plan.account;
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
      child_failed(report, errno);
    }
  }
  // Descriptors opened without O_CLOEXEC (libraries' sockets, say) must not
  // reach the program: mark every one above the standard three.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(report, errno);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.environment);
  child_failed(report, errno);
}

ExitStatus exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  return {-1, info.si_status};
}

// --- the process table ---

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  bool ended = false;  // zombie or dead
};

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "pid (name) state parent group ..."; the name may hold blanks and parentheses.
  size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(name_end + 1));
  char state = 0;
  ProcessEntry entry;
  entry.pid = pid;
  if (!(rest >> state >> entry.parent >> entry.group)) return std::nullopt;
  entry.ended = state == 'Z' || state == 'X';
  return entry;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (auto entry = read_process(std::stoi(name))) entries.push_back(*entry);
  }
  return entries;
}

struct ProcessTree {
  std::vector<pid_t> running;  // members that have not ended
  std::vector<pid_t> groups;   // process groups led by a member
};

// The root, its descendants by parent link, and the members of every group
// that the root or a descendant leads (they find orphans whose parent died).
ProcessTree find_tree(pid_t root, const std::vector<ProcessEntry>& entries) {
  std::set<pid_t> members{root};
  std::set<pid_t> groups{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& entry : entries) {
      bool member = members.count(entry.pid) != 0;
      if (!member && (members.count(entry.parent) || groups.count(entry.group))) {
        members.insert(entry.pid);
        member = grew = true;
      }
      if (member && entry.group == entry.pid && groups.insert(entry.pid).second) grew = true;
    }
  }
  ProcessTree tree;
  for (const ProcessEntry& entry : entries) {
    if (!entry.ended && members.count(entry.pid)) tree.running.push_back(entry.pid);
  }
  tree.groups.assign(groups.begin(), groups.end());
  return tree;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  ExecPlan plan = make_plan(options);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(options.program.string() + ": " + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(options.program.string() + ": " + std::strerror(error));
  }
  if (pid == 0) exec_child(plan, report[1]);
  ::close(report[1]);
  if (!plan.share_terminal) ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof child_error) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(options.program.string() + ": " + std::strerror(child_error));
  }
  // glibc's pidfd_open declaration lacks C linkage in C++; the call is one syscall.
  return ChildProcess(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && poll()) ::waitpid(pid_, nullptr, WNOHANG);
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    status_ = ExitStatus{};
  } else if (info.si_pid == pid_) {
    status_ = exit_status_of(info);
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (!timeout) {
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    status_ = result == 0 ? exit_status_of(info) : ExitStatus{};
    return status_;
  }
  auto deadline = Clock::now() + *timeout;
  while (!poll()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  return status_;
}

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  auto give_up = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < give_up) {
    ProcessTree tree = find_tree(pid, list_processes());
    if (tree.running.empty()) return;
    // Stopped processes cannot start more; the second look finds what was
    // started in the meantime, before any parent link is lost by a kill.
    for (pid_t member : tree.running) ::kill(member, SIGSTOP);
    tree = find_tree(pid, list_processes());
    for (pid_t member : tree.running) ::kill(member, SIGKILL);
    for (pid_t group : tree.groups) ::kill(-group, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> processes_running_in(const std::filesystem::path& program,
                                        const std::filesystem::path& folder) {
  std::error_code error;
  const auto executable = std::filesystem::weakly_canonical(resolve_program(program), error);
  if (error || executable.empty()) return {};
  const auto working = std::filesystem::weakly_canonical(folder, error);
  if (error) return {};
  // A program replaced on disk since it started shows as "<path> (deleted)".
  auto same_program = [&](std::string seen) {
    const std::string deleted = " (deleted)";
    if (seen.ends_with(deleted)) seen.resize(seen.size() - deleted.size());
    return seen == executable.string();
  };
  std::vector<pid_t> found;
  for (const ProcessEntry& entry : list_processes()) {
    if (entry.ended || entry.pid == ::getpid()) continue;
    const std::string base = "/proc/" + std::to_string(entry.pid);
    auto exe = std::filesystem::read_symlink(base + "/exe", error);
    if (error || !same_program(exe.string())) continue;
    auto cwd = std::filesystem::read_symlink(base + "/cwd", error);
    if (error || cwd != working) continue;
    found.push_back(entry.pid);
  }
  return found;
}

bool process_alive(pid_t pid) {
  auto entry = read_process(pid);
  return entry && !entry->ended;
}

void adopt_orphaned_descendants() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void kill_adopted_processes(const std::vector<pid_t>& own) {
  const pid_t self = ::getpid();
  for (const ProcessEntry& entry : list_processes()) {
    if (entry.parent != self || std::find(own.begin(), own.end(), entry.pid) != own.end()) continue;
    kill_tree(entry.pid);
    auto give_up = Clock::now() + std::chrono::seconds(1);
    while (::waitpid(entry.pid, nullptr, WNOHANG) == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}
