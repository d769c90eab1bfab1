// A program that a test starts and watches; it is killed (and reaped) when
// the object goes, so no test leaves a process behind.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"

class TestProcess {
 public:
  // Starts the program with this process's environment; throws when it cannot.
  TestProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  void send(int signal_number) const;
  // The exit code (or 128 + signal) once it has ended within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  ChildProcess child_;
};

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' ...), or '?'.
char process_state(pid_t pid);

// Polls the condition every 20 ms until it holds or the time-out passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
