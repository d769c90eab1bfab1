/*
 * Takes the app from its start arguments to a running tray window: it makes sure it is the
 * session's one instance, picks the port, opens the shell on the dashboard or on a waiting page,
 * and then handles events until Quit. Pages, tray clicks and the waiting thread all reach the one
 * handler in run_app() as DesktopEvents. The steps depend on their order: the lock comes before
 * any window, the shell before its browser, and the loop last. The small functions above run_app()
 * decide ports, URLs and the autostart command from their arguments alone.
 */
#include "desktop/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/embedded.h"
#include "base/util.h"
#include "desktop/shell.h"
#include "monitor/watch.h"
#include "os/autostart.h"
#include "os/desktop_entry.h"
#include "os/file_mode.h"
#include "os/instance_lock.h"
#include "os/process.h"
#include "os/shell.h"
#include "os/socket.h"
#include "os/stop_signals.h"
#include "os/user_folders.h"

namespace {

constexpr const char* app_id = "org.velmor.VelmorApp";
constexpr const char* waiting_page =
    "<!doctype html><meta charset=utf-8><body style='margin:0;height:100vh;display:grid;place-items:center;"
    "background:#0b0d10;color:#9aa3ad;font:15px Segoe UI,sans-serif'>Waiting for the Velmor service to "
    "start...</body>";

// One leading plus sign is dropped before the length is checked, so "+08932" passes that check
// with five characters left, while "008932" is refused with six.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.size() > 5) return std::nullopt;
  return parse_decimal<uint16_t>(text);
}

// Only web addresses leave the window, for the default browser.
void open_url(const std::string& url) {
  // Anything else, such as a file: or mailto: link, is dropped without a message.
  if (url.starts_with("http://") || url.starts_with("https://")) open_in_browser(url);
}

// Runs on its own thread with its own copy of the proxy. It tries the port for up to a second,
// sleeps two seconds after each miss, and posts a single service_up once something answers. The
// window itself is touched only by the handler on the main thread.
void wait_for_service(DesktopProxy proxy, uint16_t port) {
  while (!loopback_port_answers(port, std::chrono::seconds(1))) std::this_thread::sleep_for(std::chrono::seconds(2));
  proxy({DesktopEventKind::service_up, ""});
}

// The tray icon's image, where the tray host can read it.
fs::path write_tray_icon(const fs::path& folder) {
  auto icon = embedded_file("icon-192.png");
  std::error_code error;
  fs::create_directories(folder, error);
  // A failed write is not reported, and the path is returned either way, so a missing image does
  // not stop the start.
  if (icon) (void)write_file_atomic(folder / "velmor.png", *icon, 0644);
  return folder / "velmor.png";
}

}  // namespace

AppPort app_port(const std::vector<std::string>& args, const std::optional<Json>& config) {
  for (const std::string& arg : args) {
    if (!arg.starts_with("--port=")) continue;
    if (auto port = parse_port(std::string_view(arg).substr(7))) return {*port, true};
    // Only the first --port= counts: when its number does not parse, later ones are not tried and
    // the configuration decides.
    break;
  }
  if (config && config->is_object()) {
    auto found = config->find("dashboard_port");
    // A negative, fractional or text value is passed over, which leaves the default of AppPort.
    if (found != config->end() && (found->is_number_unsigned() || (found->is_number_integer() && *found >= 0))) {
      // The mask keeps the low 16 bits: 8932 stays 8932, and 74468 (65536 + 8932) also gives 8932.
      return {static_cast<uint16_t>(found->get<uint64_t>() & 0xffff), false};
    }
  }
  return {};
}

std::string dashboard_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

bool navigation_allowed(std::string_view dashboard, std::string_view url) {
  // This is a plain prefix test, so the dashboard URL must keep its closing slash: with it, port
  // 893 does not also admit an address on port 8932.
  return url.starts_with(dashboard) || url.starts_with("data:") || url.starts_with("about:") ||
         url.starts_with("blob:");
}

std::string app_start_command(const fs::path& program, const AppPort& port) {
  // The copy named for the app starts it by its name alone; the program itself needs the word.
  std::string stem = program.stem().string();
  // Lower case makes the comparison below ignore the spelling of the file name: "VelmorApp" and
  // "velmorapp" both count as the app's copy.
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string command = desktop_exec_argument(program.string()) + (stem == "velmorapp" ? "" : " app") + " --hidden";
  // A port from the configuration is left out, so that the next session start reads the
  // configuration again. With --port=9000, a program called velmor gets "app --hidden --port=9000"
  // after its path.
  if (port.from_command_line) command += " --port=" + std::to_string(port.port);
  return command;
}

Status run_app(const fs::path& config_path, const std::vector<std::string>& args) {
  // Before the toolkit, the watch or the browser start a thread: a stop
  // signal ends the app as Quit does.
  exit_on_stop_signal([](const std::string&) { resume_suspended(); });
  std::optional<fs::path> user_data = user_data_folder();

  // One app per user session; a second start brings the first one forward.
  std::optional<InstanceLock> single;
  if (user_data) {
    std::error_code error;
    fs::create_directories(*user_data / "velmor", error);
    // There are three outcomes: an error, an empty value when another instance holds the lock, or
    // the lock itself.
    auto lock = InstanceLock::acquire("VelmorApp", *user_data / "velmor");
    if (!lock) return std::move(lock).take_error();
    if (!*lock) {
      raise_running_app(app_id);
      return {};
    }
    // Moved to function scope so that the lock is held for as long as the app runs, not just for
    // this block.
    single.emplace(std::move(**lock));
  }

  std::optional<Json> config = read_json_file(config_path);
  AppPort port = app_port(args, config);
  // Without a readable configuration the app runs without the watch. The thread is detached and
  // ends with the process.
  if (config) std::thread(watch_thread_entry, config_path).detach();

  if (!user_data) return fail("no user folder");
  fs::path browser_data = *user_data / "velmor" / "app";
  std::error_code error;
  // Must be asked before the folder is created further down, or no start would ever look like the
  // first.
  bool first_start = !fs::exists(browser_data, error);
  std::string dashboard = dashboard_url(port.port);
  std::string start_url = first_start ? dashboard + "#connect" : dashboard;

  bool hidden = false;
  for (const std::string& arg : args) hidden = hidden || arg == "--hidden";
  auto icon = embedded_file("icon-192.png");
  auto shell = Shell::create({.app_id = app_id,
                              .title = "Velmor",
                              .width = 1240,
                              .height = 820,
                              .min_width = 380,
                              .min_height = 560,
                              .visible = !hidden,
                              .icon_png = icon ? std::string(*icon) : std::string()});
  if (!shell) return std::move(shell).take_error();
  Shell& window = **shell;

  // Decides the first page: the dashboard when the port answers within a second, else the waiting
  // page, which service_up later replaces with the same start_url.
  bool service_up = loopback_port_answers(port.port, std::chrono::seconds(1));
  fs::create_directories(browser_data, error);
  (void)set_mode(browser_data, 0700);
  const char* probe = std::getenv("VELMOR_APP_PROBE");
  bool browser = window.create_browser({
      .data_folder = browser_data,
      .background_rgb = 0x0b0d10,
      .start_url = service_up ? start_url : std::string(),
      .start_html = service_up ? std::string() : std::string(waiting_page),
      .navigation_filter =
          [dashboard](const std::string& url) {
            // A refused address is offered to the default browser, so an outside link opens there
            // while the dashboard stays in the window.
            if (navigation_allowed(dashboard, url)) return true;
            open_url(url);
            return false;
          },
      .new_window = [](const std::string& url) { open_url(url); },
      .probe_file = probe ? fs::path(probe) : fs::path(),
  });
  if (!browser) {
    // The dashboard can still be used without an embedded browser, so this counts as success.
    open_url(dashboard);
    return {};
  }
  if (!service_up) std::thread(wait_for_service, window.proxy(), port.port).detach();

  fs::path program = current_executable_path();
  if (program.empty()) return fail("cannot find the program's own path");
  std::string start_command = app_start_command(program, port);
  Status tray = window.create_tray({
      .id = "velmor",
      .tooltip = "Velmor",
      .icon_file = write_tray_icon(*user_data / "velmor" / "icons"),
      .menu = {{ShellMenuItem::Kind::normal, "open", "Open Velmor"},
               {ShellMenuItem::Kind::check, "auto", "Start with Windows", autostart_entry_exists(app_autostart_name)},
               {ShellMenuItem::Kind::separator},
               {ShellMenuItem::Kind::normal, "quit", "Quit (renders keep running)"}},
      .activate_id = "open",
  });
  if (!tray) return tray;

  // The handler may capture locals by reference because run() returns only after the loop has
  // ended.
  window.run([&](const DesktopEvent& event) {
    switch (event.kind) {
      case DesktopEventKind::close_request:
        // Closing only hides the window; the tray item brings it back, and Quit is what ends the
        // app.
        window.hide();
        break;
      case DesktopEventKind::service_up:
        window.navigate(start_url);
        break;
      case DesktopEventKind::show_window:
        window.show();
        break;
      case DesktopEventKind::menu:
        if (event.id == "open") {
          window.show();
        } else if (event.id == "auto") {
          // The mark has already moved; put it back when the entry cannot follow.
          bool on = window.checked("auto");
          // The entry is written with the command built from this start, so a port given on the
          // command line is kept for later sessions.
          Status changed = on ? write_autostart_entry(app_autostart_name, "Velmor", start_command)
                              : remove_autostart_entry(app_autostart_name);
          if (!changed) window.set_checked("auto", !on);
        } else if (event.id == "quit") {
          // The same step as on a stop signal, taken before the loop ends.
          resume_suspended();
          window.quit();
        }
        break;
    }
  });
  // The watch thread and the browser's own threads still run: end here
  // rather than tear down what they use.
  std::fflush(nullptr);
  // _exit runs no destructors or exit handlers and flushes no streams, hence the fflush just
  // before it.
  _exit(0);
}
