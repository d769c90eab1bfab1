/*
 * Starts a child through ChildProcess, signals it and turns its end into one number; the
 * destructor kills and reaps a child that still runs. process_state stands apart and reads a given
 * pid's state from /proc.
 */
#include "support/test_process.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace {
ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::spawn({.program = program, .args = args, .output = ChildOutput::inherit});
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
  return std::move(child).value();
}
}  // namespace

TestProcess::TestProcess(const std::filesystem::path& program, const std::vector<std::string>& args)
    : child_(start(program, args)) {}

TestProcess::~TestProcess() {
  // A child that has already ended gets no signal, since its pid may belong to another process by
  // then.
  if (child_.poll()) return;
  ::kill(child_.pid(), SIGKILL);
  child_.wait();
}

void TestProcess::send(int signal_number) const { ::kill(child_.pid(), signal_number); }

std::optional<int> TestProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto status = child_.wait(timeout);
  if (!status) return std::nullopt;
  // A child ended by SIGKILL (9) gives 137, as in a shell.
  return status->signal == 0 ? status->code : 128 + status->signal;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces and ')', so the last ')' counts: in "7 (a) b) S
  // 1" the letter two places after it is S. A pid that is gone leaves the text empty and gives
  // '?'.
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}
