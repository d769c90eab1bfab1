/*
 * Takes the setup mode from raw arguments to one of three ends: the uninstaller, the silent
 * install or the window. run_setup parses, obtains administrator rights and then picks the branch;
 * setup_main shows a failure that comes back in a message box, unless /silent was given.
 */
#include "setup/setup.h"

#include <cstdio>
#include <cstdlib>

#include "os/accounts.h"
#include "os/process.h"
#include "os/system_paths.h"
#include "setup/install.h"
#include "setup/options.h"
#include "setup/runner.h"
#include "setup/setup_ui.h"
#include "setup/uninstall.h"

namespace {

// The machine's name as an address name: small letters, digits and "-", at most 24.
std::string address_name_from(const std::string& machine) {
  std::string name;
  for (char c : ascii_lower(machine)) {
    if (name.size() == 24) break;
    // Other characters are dropped and do not count towards the 24: "Studio_PC.lan" gives
    // "studiopclan".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name += c;
  }
  return name;
}

Status run_setup(const std::vector<std::string>& args) {
  auto parsed = parse_setup_arguments(args);
  if (!parsed) return std::move(parsed).take_error();
  SetupOptions& options = parsed->options;
  // A preview goes on without administrator rights.
  if (!parsed->preview && !running_as_administrator()) {
    std::vector<std::string> again = {"setup"};
    again.insert(again.end(), args.begin(), args.end());
    auto code = run_elevated(current_executable_path(), again);
    if (!code) return fail("Administrator rights are needed to install.");
    // The elevated run reported for itself; its exit code is ours.
    if (*code != 0) {
      std::fflush(nullptr);
      // Ends the process here, so that setup_main shows no second message for a failure the
      // elevated run has already reported.
      std::exit(*code);
    }
    return {};
  }
  ProgressLog log;
  if (options.uninstall) return run_uninstall(options, log);
  if (options.silent) {
    Status result = install(options, log);
    if (!result) setup_log(log, "FAILED: " + result.error());
    return result;
  }
  // The window. A desktop launcher gives no terminal, so there is none to leave.
  if (options.name.empty()) options.name = address_name_from(host_name());
  if (options.blender.empty()) options.blender = find_blender(options.root);
  return run_setup_window(std::move(options), parsed->preview);
}

// Looks at the raw arguments, since a failed parse leaves no options to ask.
bool silent_given(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (ascii_lower(arg) == "/silent") return true;
  }
  return false;
}

}  // namespace

Status setup_main(const std::vector<std::string>& args) {
  Status result = run_setup(args);
  if (!result && !silent_given(args)) message_box(result.error(), MessageStyle::error);
  return result;
}
