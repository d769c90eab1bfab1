// What the whole installer shares: the child-program runner with a time-out,
// the progress log (setup log file, standard output, the window's list) and
// the message box (a dialog, or standard error and a yes/no question on
// standard input while there is no display). Any thread may call these.
#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/message_box.h"

// The progress lines, oldest first; lines are only appended.
class ProgressLog {
 public:
  void append(const std::string& line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lines_lock_;
  std::vector<std::string> lines_;
};

enum class ExitCheck { ignore, demand_zero };

// Runs the program with stdin from the null device and returns what it wrote
// to standard output and error, in the order written. Failures: "{}: {}" (cannot start),
// "{} failed ({}): {}" (file name, exit code, trimmed output) when exit code 0
// is demanded, "{} timed out" (the child's whole tree is then ended).
Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout, ExitCheck check);

// VelmorSetup.log in the temporary folder.
std::filesystem::path setup_log_path();
// Appends "<%H:%M:%S> <message>" to the setup log (failures ignored), prints
// the message and adds it to the progress log.
void setup_log(ProgressLog& log, const std::string& message);

// Shows the text under the caption "Velmor".
MessageAnswer message_box(const std::string& text, MessageStyle style);
