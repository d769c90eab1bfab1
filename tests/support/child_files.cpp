/*
 * Rereads a file of process ids until enough are listed or time runs out; the waiting itself is a
 * general polling loop that takes any condition.
 */
#include "support/child_files.h"

#include <fstream>
#include <thread>

std::vector<pid_t> read_pids(const std::filesystem::path& path) {
  std::vector<pid_t> pids;
  std::ifstream file(path);
  pid_t pid;
  while (file >> pid) pids.push_back(pid);
  return pids;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs once even with a zero time-out.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<pid_t> wait_for_pids(const std::filesystem::path& path, size_t count,
                                 std::chrono::milliseconds timeout) {
  std::vector<pid_t> pids;
  wait_until([&] { return (pids = read_pids(path)).size() >= count; }, timeout);
  return pids.size() >= count ? pids : std::vector<pid_t>{};
}
