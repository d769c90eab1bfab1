#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

std::filesystem::path current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

namespace {

ExitStatus exit_status_of(int raw) {
  if (WIFEXITED(raw)) return {WEXITSTATUS(raw), 0};
  return {-1, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void child_failed(int report, int error) {
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const SpawnOptions& options, char* const* argv, char* const* envp, int report) {
  auto give_up = [report](int error) { child_failed(report, error); };
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int null_in = open("/dev/null", O_RDONLY);
  if (null_in < 0 || dup2(null_in, 0) < 0) give_up(errno);
  if (options.output == ChildOutput::file) {
    const char* target = options.output_file.empty() ? "/dev/null" : options.output_file.c_str();
    int out = open(target, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) give_up(errno);
  }
  if (!options.working_folder.empty() && chdir(options.working_folder.c_str()) != 0) give_up(errno);
  if (options.nice != 0) {
    errno = 0;
    if (nice(options.nice) == -1 && errno != 0) give_up(errno);
  }
  execve(options.program.c_str(), argv, envp);
  child_failed(report, errno);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<std::string> arg_texts{options.program.string()};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) env_texts.push_back(name + "=" + value);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
  char* const* environment = options.environment ? envp.data() : environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::strerror(error));
  }
  if (pid == 0) {
    close(report[0]);
    exec_child(options, argv.data(), environment, report[1]);
  }
  close(report[1]);
  setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  int child_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof child_error) {
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(options.program.string() + ": " + std::strerror(child_error));
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) poll();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) poll();
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t done = waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) status_ = exit_status_of(raw);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (!timeout) {
    int raw = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &raw, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) status_ = exit_status_of(raw);
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

namespace {

// The parent process id of every process in /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %ld", &state, &parent) == 2) {
      parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
    }
  }
  return parents;
}

}  // namespace

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  std::set<pid_t> tree{pid};
  auto parents = process_parents();
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [child, parent] : parents) {
      if (tree.count(parent) && tree.insert(child).second) grew = true;
    }
  }
  kill(-pid, SIGKILL);
  for (pid_t member : tree) kill(member, SIGKILL);
}

bool process_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return errno == EPERM && pid > 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.find(" Z ", close_paren) != close_paren + 1;
}
