// The desktop app: the local dashboard in a window of its own, with a tray
// icon, and the watch of hand-started renders while it runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

// Runs the app until the tray menu's Quit, which ends the process with code
// 0; returns only for a second start (success), an app that cannot show its
// browser (success, after opening the dashboard in the default browser) or an
// error.
Status run_app(const fs::path& config_path, const std::vector<std::string>& args);

// The name of the app's entry in the user's session autostart folder.
inline constexpr const char* app_autostart_name = "velmor";

struct AppPort {
  uint16_t port = 8932;
  bool from_command_line = false;
};
// The first "--port=" argument when its number parses, else the
// configuration's dashboard_port (its low 16 bits), else 8932.
AppPort app_port(const std::vector<std::string>& args, const std::optional<Json>& config);

// "http://127.0.0.1:<port>/".
std::string dashboard_url(uint16_t port);
// Whether the embedded browser may go to the URL: the dashboard, or data:,
// about: and blob: addresses.
bool navigation_allowed(std::string_view dashboard, std::string_view url);
// The command that starts the app with the session: the quoted program (with
// the word "app" unless it is the copy named for the app), " --hidden", and
// the port when it came from the command line.
std::string app_start_command(const fs::path& program, const AppPort& port);
