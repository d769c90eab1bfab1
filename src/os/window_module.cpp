/*
 * Loads the window module from the program's own folder and hands out its function table. The
 * first call does the work and later calls get the stored result, so a failure also lasts until
 * the process ends.
 */
#include "os/window_module.h"

#include <dlfcn.h>

#include <string>

#include "os/process.h"

namespace {

constexpr const char* desktop_packages =
    "libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libglfw3 libgl1";

// RTLD_NOW resolves the module's functions during dlopen, so an absent desktop library shows up
// here as an error text and not later in the middle of a call.
Result<const VelmorWindowModule*> load_module() {
  std::filesystem::path program = current_executable_path();
  std::filesystem::path path = program.parent_path() / window_module_name;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return fail("The window module " + path.string() + " is missing: install velmor again with its " +
                window_module_name + " beside the program.");
  }
  // Kept loaded for good: the toolkits' threads may run until the process ends.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* reason = dlerror();
    return fail("The window module " + path.string() + " cannot be loaded (" +
                (reason ? reason : "unknown error") +
                "): install the desktop libraries it needs (apt-get install " + desktop_packages + ").");
  }
  auto entry = reinterpret_cast<VelmorWindowEntry>(dlsym(library, VELMOR_WINDOW_ENTRY));
  const VelmorWindowModule* table = entry ? entry() : nullptr;
  // A missing entry function, a null table and a different version number share one error; the
  // table's other members are used only after this check.
  if (!table || table->abi_version != VELMOR_WINDOW_ABI_VERSION) {
    return fail("The window module " + path.string() +
                " belongs to another version of velmor: install velmor again.");
  }
  return table;
}

}  // namespace

Result<const VelmorWindowModule*> window_module() {
  // Never destroyed: a thread may still ask while the process ends.
  static const auto* loaded = new Result<const VelmorWindowModule*>(load_module());
  return *loaded;
}
