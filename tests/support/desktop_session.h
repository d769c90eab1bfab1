// A desktop for the desktop app's tests: a virtual X display (Xvfb) and a
// session bus of its own, named in this process's environment (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS) so that the programs a test starts use them. Both
// end with the object. When a tool is missing, ready() is false and
// missing() says which.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "support/temp_dir.h"

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ready() const { return missing_.empty(); }
  const std::string& missing() const { return missing_; }

 private:
  TempDir folder_;
  std::optional<ChildProcess> display_;
  std::optional<ChildProcess> bus_;
  std::string missing_;
};

// A program's exit code and its output (standard output and error together).
struct ProgramRun {
  int code = -1;
  std::string output;
};
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::seconds timeout = std::chrono::seconds(20));

// The desktop app's window on the display: its X id, when there is one.
std::optional<std::string> app_window();
bool window_viewable(const std::string& window);
// Distinct colours in a screenshot of the window (every other pixel of every
// other row); 0 when it cannot be taken.
size_t window_colours(const std::string& window);

// The app's tray menu on the session bus.
struct TrayItem {
  int id = 0;
  std::string label;
  int toggle_state = -1;  // -1: not a check item
};
std::vector<TrayItem> tray_menu(const std::string& bus_name);
// Sends the menu a click on the item with that label; false when there is none.
bool click_tray_item(const std::string& bus_name, const std::string& label);
