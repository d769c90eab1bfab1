// The desktop app's window toolkit: one window holding an embedded browser,
// a tray icon with a menu, and the event loop that owns them on the main
// thread. Other threads and the toolkit's callbacks reach the loop only
// through the proxy, which queues a DesktopEvent for the handler.
// Implemented over GTK 3, WebKitGTK and AppIndicator in the window module
// (desktop/shell_gtk.cpp); the program reaches it through the module's table.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

// The values cross into the window module: keep them as they are.
enum class DesktopEventKind {
  service_up = 0,     // the worker answers
  show_window = 1,    // the tray's activation, or a second start of the app
  menu = 2,           // a tray-menu item was chosen; id names it
  close_request = 3,  // the window's close button
};

struct DesktopEvent {
  DesktopEventKind kind;
  std::string id;
};

// Thread-safe; an event sent after the loop ended is dropped.
using DesktopProxy = std::function<void(DesktopEvent)>;

struct ShellWindowOptions {
  std::string app_id;  // the session-bus name that makes the app single
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;  // logical pixels
  bool visible = true;
  std::string icon_png;  // image bytes; empty: no icon
};

struct ShellBrowserOptions {
  std::filesystem::path data_folder;  // profile: cookies, storage, cache
  uint32_t background_rgb = 0;
  std::string start_url;  // one of these two
  std::string start_html;
  // Called for every navigation; false blocks it.
  std::function<bool(const std::string& url)> navigation_filter;
  // Called for a page's request of a new window, which is always refused.
  std::function<void(const std::string& url)> new_window;
  // For tests: when set, each change of the page's state (address, section,
  // greeting, first text) and each policy violation or script error is
  // appended to this file as one JSON line.
  std::filesystem::path probe_file;
};

struct ShellMenuItem {
  enum class Kind { normal = 0, check = 1, separator = 2 };  // values as in the window module
  Kind kind = Kind::normal;
  std::string id;
  std::string text;
  bool checked = false;
};

struct ShellTrayOptions {
  std::string id;
  std::string tooltip;
  std::filesystem::path icon_file;  // an image file
  std::vector<ShellMenuItem> menu;
  std::string activate_id;  // the item the tray's own activation stands for
};

// Asks a running app with this id to show its window. False when no
// session bus could be reached (or the window module cannot be loaded).
bool raise_running_app(const std::string& app_id);

class Shell {
 public:
  // Loads the window module, connects to the display and makes the window.
  // Errors: the module's (window_module), the toolkit's text.
  static Result<std::unique_ptr<Shell>> create(const ShellWindowOptions& options);
  virtual ~Shell() = default;

  // Puts the browser into the window; false when it cannot be made.
  virtual bool create_browser(const ShellBrowserOptions& options) = 0;
  virtual Status create_tray(const ShellTrayOptions& options) = 0;

  virtual DesktopProxy proxy() = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void show() = 0;  // visible, restored, in front with the focus
  virtual void hide() = 0;
  virtual bool checked(const std::string& id) = 0;
  // Sets a check item's mark without it counting as a choice.
  virtual void set_checked(const std::string& id, bool checked) = 0;

  // Runs the loop, handing each event to the handler, until quit().
  virtual void run(std::function<void(const DesktopEvent&)> handler) = 0;
  virtual void quit() = 0;
};
