/*
 * Resolves the wanted path once, then compares it as text with the exe link of each listed
 * process.
 */
#include "os/running_programs.h"

#include <unistd.h>

#include <string>

#include "os/proc_list.h"

std::vector<pid_t> processes_running_program(const std::filesystem::path& executable) {
  std::error_code error;
  // A path whose file is gone still resolves, so programs running from a deleted file can match.
  const auto wanted = std::filesystem::weakly_canonical(executable, error);
  if (error || wanted.empty()) return {};
  const std::string deleted = " (deleted)";
  std::vector<pid_t> found;
  for (const ProcessEntry& entry : list_processes("/proc")) {
    pid_t pid = static_cast<pid_t>(entry.pid);
    if (pid == ::getpid()) continue;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // A process that has ended meanwhile, or whose link may not be read, is skipped.
    if (error) continue;
    std::string seen = exe.string();
    if (seen.ends_with(deleted)) seen.resize(seen.size() - deleted.size());
    if (seen == wanted.string()) found.push_back(pid);
  }
  return found;
}
