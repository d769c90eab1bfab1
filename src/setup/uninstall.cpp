#include "setup/uninstall.h"

#include "base/util.h"
#include "os/process.h"
#include "os/running_programs.h"
#include "os/system_paths.h"
#include "os/value_store.h"
#include "setup/install.h"

namespace {

Status remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail(path.string() + ": " + error.message());
  return {};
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
  for (const fs::path& entry : {paths.autostart, paths.shortcut, paths.sleep_dropin}) {
    if (!entry.empty()) (void)remove_file(entry);
  }
  VELMOR_TRY(store_delete_key(system.store, paths.store_key));
  bool purged = false;
  if (options.purge && fs::exists(fs::symlink_status(paths.relay_id, error))) {
    fs::remove_all(options.data, error);
    if (error) return fail(options.data.string() + ": " + error.message());
    purged = true;
  }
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
