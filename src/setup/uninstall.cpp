#include "setup/uninstall.h"

#include <set>

#include "base/util.h"
#include "desktop/desktop.h"
#include "os/accounts.h"
#include "os/autostart.h"
#include "os/desktop_entry.h"
#include "os/process.h"
#include "os/running_programs.h"
#include "os/system_paths.h"
#include "os/value_store.h"
#include "setup/install.h"
#include "setup/service_account.h"

namespace {

Status remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail(path.string() + ": " + error.message());
  return {};
}

// The desktop app's session autostart entries that start this program: those
// of the recorded local owners and of the person who runs the uninstaller.
void remove_autostart_entries(const SetupOptions& options, const InstalledPaths& paths) {
  std::set<std::string> users;
  if (auto config = read_json_file(paths.config); config && config->is_object()) {
    for (const Json& owner : config->value("local_owners", Json::array())) {
      if (owner.is_string()) users.insert(owner.get<std::string>());
    }
  }
  if (std::string invoking = invoking_user_name(); !invoking.empty()) users.insert(invoking);
  for (const std::string& user : users) {
    auto account = account_under(options.root, user);
    if (!account || account->home.empty()) continue;
    fs::path entry = autostart_entry_in_home(options.root / fs::path(account->home).relative_path(), app_autostart_name);
    auto program = desktop_entry_program(entry);
    if (program && (*program == paths.app_program || *program == paths.program)) (void)remove_file(entry);
  }
}

// Removes the folder when setup's files were all it held.
void remove_if_empty(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(folder, error)) && fs::is_empty(folder, error)) fs::remove(folder, error);
}

}  // namespace

Status run_uninstall(const SetupOptions& options, ProgressLog& log) {
  InstalledPaths paths = installed_paths(options);
  SystemPaths system = system_paths(options.root);
  std::error_code error;
  if (!fs::is_regular_file(paths.program, error)) return fail("Nothing to remove in " + options.dir.string());
  if (is_protected_folder(system, options.dir)) {
    return fail("Refusing to remove " + options.dir.string() + ": it is the root, a home folder or a system folder.");
  }
  if (options.purge && is_protected_folder(system, options.data)) {
    return fail("Refusing to remove " + options.data.string() + ": it is the root, a home folder or a system folder.");
  }
  if (!options.silent && message_box("Remove Velmor from this PC?", MessageStyle::question) != MessageAnswer::yes) {
    return {};
  }
  VELMOR_TRY(remove_service(options));
  // Whatever still runs from this folder (a worker started by hand, the
  // desktop app) ends; a program of the same name elsewhere is left alone.
  for (const fs::path& program : {paths.app_program, paths.program}) {
    for (pid_t pid : processes_running_program(program)) kill_tree(pid);
  }
  remove_autostart_entries(options, paths);
  for (const fs::path& entry : {paths.shortcut, paths.sleep_dropin}) (void)remove_file(entry);
  remove_if_empty(paths.sleep_dropin.parent_path());
  VELMOR_TRY(store_delete_key(system.store, paths.store_key));
  bool purged = false;
  if (options.purge && fs::exists(fs::symlink_status(paths.relay_id, error))) {
    fs::remove_all(options.data, error);
    if (error) return fail(options.data.string() + ": " + error.message());
    purged = true;
  }
  if (options.purge) VELMOR_TRY(remove_service_account(options));
  // Only the files setup wrote; anything the owner put there stays. A running
  // program may unlink its own file, so this needs no delayed helper.
  std::vector<fs::path> files = {paths.program, paths.app_program, paths.window_module, paths.config};
  files.insert(files.end(), paths.scripts.begin(), paths.scripts.end());
  for (const fs::path& file : files) VELMOR_TRY(remove_file(file));
  remove_if_empty(options.dir / "app");
  remove_if_empty(options.dir);
  setup_log(log, "Removed.");
  std::string final_text = purged ? "Velmor was removed, and its data in " + options.data.string() + " with it."
                                  : "Velmor was removed. Your rendered files are kept in " + options.data.string();
  setup_log(log, final_text);
  if (!options.silent) message_box(final_text, MessageStyle::information);
  return {};
}
