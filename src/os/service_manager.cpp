#include "os/service_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace {

const char* action_word(ServiceAction action) {
  switch (action) {
    case ServiceAction::start:
      return "start";
    case ServiceAction::stop:
      return "stop";
    case ServiceAction::enable:
      return "enable";
    case ServiceAction::disable:
      return "disable";
  }
  return "";
}

// The first executable `systemctl` in the folders of PATH.
std::filesystem::path find_systemctl() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / "systemctl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    folders.remove_prefix(colon + 1);
  }
}

Status run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string command = "systemctl";
  for (const auto& arg : args) command += " " + arg;
  std::filesystem::path program = find_systemctl();
  if (program.empty()) return fail(command + ": systemctl not found");
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.output = ChildOutput::inherit;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(command + ": " + child.error());
  auto status = child->wait(timeout);
  if (!status) {
    kill_tree(child->pid());
    child->wait();
    return fail(command + ": did not finish in time");
  }
  if (status->code != 0) {
    return fail(command + ": " +
                (status->code < 0 ? "ended by signal " + std::to_string(status->signal)
                                  : "exit code " + std::to_string(status->code)));
  }
  return {};
}

}  // namespace

Status control_service(ServiceAction action, const std::string& name, std::chrono::milliseconds timeout) {
  return run_systemctl({action_word(action), name}, timeout);
}

void show_service_status(const std::string& name) {
  (void)run_systemctl({"status", "--no-pager", name}, service_manager_timeout);
}
