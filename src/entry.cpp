/*
 * Turns the process arguments into one mode run and an exit code. The arguments are parsed once,
 * then main_entry decides in a fixed order: the executable's own name, an empty argument list, a
 * leading slash, --version, and last the mode table. A mode gets the parsed line and the words
 * after its own, and answers with a Status that becomes 0 or 1. A first word that matches nothing
 * prints the usage and still exits 0.
 */
#include "entry.h"

#include <cstdio>
#include <functional>

#include "desktop/desktop.h"
#include "jobs/client.h"
#include "jobs/ctl.h"
#include "monitor/watch.h"
#include "runtime/app.h"
#include "runtime/service.h"
#include "setup/setup.h"
#include "worker.h"

const char* const usage_text =
    "velmor worker [--config <config.json>]   run the render worker\n"
    "velmor app                               the dashboard in its own window (VelmorApp.exe)\n"
    "velmor watch  [--config <config.json>]   show and pause renders you start by hand\n"
    "velmor ctl ...                           approve / cancel / switch off (velmor ctl help)\n"
    "velmor client ...                        use a worker from anywhere (velmor client help)\n"
    "velmor setup [/silent /name=.. ...]      install (same as running VelmorSetup.exe); /uninstall removes";

CommandLine parse_command_line(std::vector<std::string> args, const fs::path& executable) {
  CommandLine line;
  bool path_given = false;  // an empty path given explicitly is still the path
  // The search covers every position, so --config may stand before or after the mode word. Only
  // the first one is taken: {"worker", "--config", "a.json"} leaves {"worker"}, and a second pair
  // would stay in args.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    if (i + 1 < args.size()) {
      line.config_path = args[i + 1];
      path_given = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    }
    break;
  }
  fs::path folder = executable.parent_path();
  if (!path_given) {
    std::error_code error;
    fs::path nested = folder / "app" / "config.json";
    // symlink_status does not follow a link, so even a dangling link at app/config.json selects
    // the nested path.
    line.config_path = fs::exists(fs::symlink_status(nested, error)) ? nested : folder / "config.json";
  }
  std::string name = executable.filename().string();
  size_t dot = name.rfind('.');
  // Only the last extension goes: "VelmorSetup-2.1.exe" becomes "velmorsetup-2.1".
  line.executable_stem = ascii_lower(dot == std::string::npos ? name : name.substr(0, dot));
  line.args = std::move(args);
  return line;
}

namespace {

using Mode = std::function<Status(const CommandLine&, std::vector<std::string>)>;

// What a failed mode shows on standard error. Until the worker state exists
// log_line writes there itself, so "FAILED: <error>" comes before the error;
// the command lines a person types show the error (or their usage) once.
enum class FailureLines { failed_then_error, error_only };

struct ModeEntry {
  const char* word;
  Mode run;
  FailureLines failure = FailureLines::failed_then_error;
};

// Entries that leave the second parameter unnamed ignore any words typed after the mode.
const ModeEntry modes[] = {
    {"worker", [](const CommandLine& line, auto) { return start_worker(line.config_path); }},
    {"service", [](const CommandLine& line, auto) { return run_service(line.config_path); }},
    {"app", [](const CommandLine& line, auto rest) { return run_app(line.config_path, rest); }},
    {"watch", [](const CommandLine& line, auto) { return run_watch(line.config_path); }},
    {"ctl", [](const CommandLine& line, auto rest) { return ctl_main(line.config_path, rest); },
     FailureLines::error_only},
    {"client", [](const CommandLine&, auto rest) { return client_main(rest); }, FailureLines::error_only},
    {"setup", [](const CommandLine&, auto rest) { return setup_main(rest); }},
};

int finish(const Status& result, FailureLines lines = FailureLines::failed_then_error) {
  if (result) return 0;
  // An error_only mode logs its failure only once app_published() holds; before that the log line
  // would show the error a second time.
  if (lines == FailureLines::failed_then_error || app_published()) log_line("FAILED: " + result.error());
  std::fprintf(stderr, "%s\n", result.error().c_str());
  return 1;
}

int print_usage() {
  std::printf("%s\n", usage_text);
  return 0;
}

}  // namespace

int main_entry(std::vector<std::string> args, const fs::path& executable) {
  CommandLine line = parse_command_line(std::move(args), executable);
  // Tested before the empty-argument case, so starting this executable without arguments opens the
  // window instead of printing the usage. It has no mode word; all its arguments go to run_app.
  if (line.executable_stem == "velmorapp") {
    Status result = run_app(line.config_path, line.args);
    if (result) return 0;
    log_line("FAILED: " + result.error());
    return 1;
  }
  bool setup_name = line.executable_stem.find("setup") != std::string::npos;
  if (line.args.empty()) return setup_name ? finish(setup_main({})) : print_usage();
  // The slash form needs no "setup" word and works under any other executable name; the whole list
  // is handed on.
  if (line.args.front().starts_with('/')) return finish(setup_main(line.args));
  std::string word = line.args.front();
  std::vector<std::string> rest(line.args.begin() + 1, line.args.end());
  if (word == "--version") {
    std::printf("velmor 3.0.0\n");
    return 0;
  }
  for (const ModeEntry& mode : modes) {
    if (word == mode.word) return finish(mode.run(line, rest), mode.failure);
  }
  return print_usage();
}
