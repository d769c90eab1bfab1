/*
 * Runs each request as one systemctl child that writes directly to this process's output, and
 * turns its exit into a Status. control_service passes that Status on, while show_service_status
 * drops it.
 */
#include "os/service_manager.h"

#include <filesystem>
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

Status run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string command = "systemctl";
  // The joined text serves only the error messages; the child gets args as separate items.
  for (const auto& arg : args) command += " " + arg;
  SpawnOptions options;
  options.program = "systemctl";
  options.args = args;
  options.output = ChildOutput::inherit;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail("cannot run " + command + ": " + child.error());
  auto status = child->wait(timeout);
  if (!status) {
    // The child is not reaped yet, so its id still names it. The second wait has no limit because
    // the child has just been killed.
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

// systemctl status exits non-zero for a stopped unit, so a failure here can be an ordinary answer.
void show_service_status(const std::string& name) {
  (void)run_systemctl({"status", "--no-pager", name}, service_manager_timeout);
}
