#include "setup/runner.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/util.h"
#include "os/file.h"
#include "os/process.h"
#include "os/system_paths.h"

void ProgressLog::append(const std::string& line) {
  std::lock_guard guard(lines_lock_);
  lines_.push_back(line);
}

std::vector<std::string> ProgressLog::lines() const {
  std::lock_guard guard(lines_lock_);
  return lines_;
}

namespace {

// The child's output lands in a private folder of its own, never in a shared
// name another user could have placed a link at.
struct OutputFolder {
  fs::path path;
  OutputFolder() {
    std::string pattern = (temporary_folder() / "velmor-run-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~OutputFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout, ExitCheck check) {
  OutputFolder folder;
  if (folder.path.empty()) return fail(context_error(temporary_folder().string(), errno));
  SpawnOptions options;
  options.program = program;
  options.args = args;
  // Both streams into one file: standard output and error in the order written.
  options.output_file = folder.path / "out";
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(program + ": " + child.error().substr(child.error().find(": ") + 2));
  auto start = std::chrono::steady_clock::now();
  std::optional<ExitStatus> status;
  while (!(status = child->poll())) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > timeout) {
      kill_tree(child->pid());
      child->wait();
      return fail(program + " timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string output = utf8_lossy(read_file(options.output_file).value_or(""));
  if (check == ExitCheck::demand_zero && status->code != 0) {
    int code = status->code >= 0 ? status->code : 128 + status->signal;
    return fail(fs::path(program).filename().string() + " failed (" + std::to_string(code) + "): " + std::string(trim_white(output)));
  }
  return output;
}

fs::path setup_log_path() { return temporary_folder() / "VelmorSetup.log"; }

void setup_log(ProgressLog& log, const std::string& message) {
  // The log lies in the shared temporary folder; append_to_file never writes through a link.
  (void)append_to_file(setup_log_path(), format_local_time(now_secs(), "%H:%M:%S") + " " + message + "\n", 0600);
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  log.append(message);
}

MessageAnswer message_box(const std::string& text, MessageStyle style) {
  return show_message("Velmor", text, style);
}
