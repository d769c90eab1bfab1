// The window module's entry, as main.cpp is the program's: the one exported
// function hands out the table of os/window_abi.h, each entry a thin
// translation into the module's own parts (the message dialog, the setup
// window, the desktop app's shell).
#include <memory>
#include <vector>

#include "desktop/shell_gtk.h"
#include "os/message_dialog.h"
#include "os/window_abi.h"
#include "setup/setup_window.h"

namespace {

// Style and answer cross as plain ints, so both sides have to number MessageStyle and
// MessageAnswer alike. -1 means the dialog gave no answer.
int show_message(const char* caption, const char* text, int style) {
  auto answer = show_message_dialog(caption, text, static_cast<MessageStyle>(style));
  return answer ? static_cast<int>(*answer) : -1;
}

// Turns the Status into 1 or 0. The error text is lent to the sink while shown still owns it, so a
// sink that keeps the text has to copy it.
int run_setup_window(const VelmorSetupWindow* window, VelmorTextSink sink, void* sink_context) {
  Status shown = show_setup_window(*window);
  if (!shown) sink(sink_context, shown.error().c_str());
  return shown ? 1 : 0;
}

// Undoes the cast at the end of shell_create: the handle is the Shell's own address, so only a
// handle from there may be passed.
Shell& shell_of(VelmorShell* shell) { return *reinterpret_cast<Shell*>(shell); }

VelmorShell* shell_create(const VelmorShellWindowOptions* options, VelmorTextSink sink, void* sink_context) {
  // The icon is built from pointer and size because PNG data contains zero bytes, which would end
  // a C string early.
  auto shell = create_gtk_shell({
      .app_id = options->app_id,
      .title = options->title,
      .width = options->width,
      .height = options->height,
      .min_width = options->min_width,
      .min_height = options->min_height,
      .visible = options->visible != 0,
      .icon_png = std::string(options->icon_png, options->icon_png_size),
  });
  if (!shell) {
    sink(sink_context, shell.error().c_str());
    return nullptr;
  }
  // Shells live for the process (never destroyed): a proxy may post at any time.
  static auto* shells = new std::vector<std::unique_ptr<Shell>>();
  // The vector may move its unique_ptrs as it grows, but each Shell stays where it is, so handles
  // given out earlier remain valid.
  shells->push_back(std::move(*shell));
  return reinterpret_cast<VelmorShell*>(shells->back().get());
}

int shell_create_browser(VelmorShell* shell, const VelmorShellBrowserOptions* options) {
  // Copied out of options, like the two function pointers below, so the callbacks need the
  // caller's context to live on but not the options struct itself.
  void* context = options->context;
  return shell_of(shell).create_browser({
      .data_folder = options->data_folder,
      .background_rgb = options->background_rgb,
      .start_url = options->start_url,
      .start_html = options->start_html,
      .navigation_filter = [context, filter = options->navigation_filter](
                               const std::string& url) { return filter(context, url.c_str()) != 0; },
      .new_window = [context,
                     opened = options->new_window](const std::string& url) { opened(context, url.c_str()); },
      .probe_file = options->probe_file,
  });
}

int shell_create_tray(VelmorShell* shell, const VelmorShellTrayOptions* options, VelmorTextSink sink,
                      void* sink_context) {
  ShellTrayOptions tray{options->id, options->tooltip, options->icon_file, {}, options->activate_id};
  for (size_t i = 0; i < options->menu_size; ++i) {
    const VelmorShellMenuItem& item = options->menu[i];
    // A std::string cannot be made from a null pointer, so a missing id or text becomes an empty
    // one.
    tray.menu.push_back({static_cast<ShellMenuItem::Kind>(item.kind), item.id ? item.id : "",
                         item.text ? item.text : "", item.checked != 0});
  }
  Status made = shell_of(shell).create_tray(tray);
  if (!made) sink(sink_context, made.error().c_str());
  return made ? 1 : 0;
}

void shell_post(VelmorShell* shell, int kind, const char* id) {
  shell_of(shell).proxy()({static_cast<DesktopEventKind>(kind), id});
}

void shell_run(VelmorShell* shell, VelmorShellHandler handler, void* context) {
  shell_of(shell).run([handler, context](const DesktopEvent& event) {
    // The id pointer belongs to the event, so a handler that needs it later has to copy the text.
    handler(context, static_cast<int>(event.kind), event.id.c_str());
  });
}

// A constant with static lifetime, so its address stays good while the module is loaded. The
// lambdas capture nothing, which is what lets them convert to plain function pointers.
const VelmorWindowModule table{
    .abi_version = VELMOR_WINDOW_ABI_VERSION,
    .show_message = show_message,
    .run_setup_window = run_setup_window,
    .shell_create = shell_create,
    .shell_create_browser = shell_create_browser,
    .shell_create_tray = shell_create_tray,
    .shell_post = shell_post,
    .shell_navigate = [](VelmorShell* shell, const char* url) { shell_of(shell).navigate(url); },
    .shell_show = [](VelmorShell* shell) { shell_of(shell).show(); },
    .shell_hide = [](VelmorShell* shell) { shell_of(shell).hide(); },
    .shell_checked = [](VelmorShell* shell, const char* id) -> int { return shell_of(shell).checked(id); },
    .shell_set_checked = [](VelmorShell* shell, const char* id,
                            int checked) { shell_of(shell).set_checked(id, checked != 0); },
    .shell_run = shell_run,
    .shell_quit = [](VelmorShell* shell) { shell_of(shell).quit(); },
    .raise_running_app = [](const char* app_id) -> int { return raise_gtk_app(app_id); },
};

}  // namespace

// extern "C" keeps the name unmangled for a lookup by name, and the attribute exports it even when
// the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const VelmorWindowModule* velmor_window_module() {
  return &table;
}
