/*
 * Starts a virtual display and a session bus, then inspects and drives the app from outside
 * through command-line tools. The session exports both addresses to the environment, so it must be
 * ready before a test starts the app or calls the helpers. Each helper runs a tool to its end,
 * captures its output in a temporary file and picks the answer out of that text or image.
 */
#include "support/desktop_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "base/util.h"
#include "support/test_process.h"

namespace {

constexpr const char* tray_menu_path = "/org/ayatana/NotificationItem/velmor/Menu";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  // With PATH \"/bin:/usr/bin\" the first turn ends at 4 and tests \"/bin\", the second ends at 13
  // and tests \"/usr/bin\"; start is then 14 and the loop stops.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The caller must make sure that four bytes exist at the offset. The cast to unsigned char
// prevents sign extension: bytes 00 00 01 2c give 300.
uint32_t big_endian(const std::string& bytes, size_t offset) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

DesktopSession::DesktopSession() {
  for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus", "xwininfo", "xwd"}) {
    // All absent tools are gathered before giving up, as in \"Xvfb, xwd\", so one run names
    // everything to install.
    if (!on_path(tool)) missing_ += missing_.empty() ? tool : std::string(", ") + tool;
  }
  if (!missing_.empty()) {
    missing_ = "not installed: " + missing_;
    return;
  }
  // Xvfb picks a free display itself and names it on the descriptor given.
  fs::path display_log = folder_.path() / "xvfb.log";
  auto display = ChildProcess::spawn({.program = "Xvfb",
                                      .args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1400x900x24"},
                                      .output_file = display_log});
  if (!display) {
    missing_ = display.error();
    return;
  }
  display_.emplace(std::move(*display));
  std::string number;
  eventually(
      [&] {
        std::string text = file_text(display_log);
        // The newline is part of the pattern, so a number that is only half written is not taken.
        // The log also holds Xvfb's messages, hence the match on a whole line.
        RE2::PartialMatch(text, R"((?m)^(\d+)\n)", &number);
        // A server that has exited ends the wait at once instead of using up the 20 seconds.
        return !number.empty() || display_->poll();
      },
      std::chrono::seconds(20));
  if (number.empty()) {
    missing_ = "Xvfb did not start: " + file_text(display_log);
    return;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);

  fs::path socket = folder_.path() / "bus";
  std::string address = "unix:path=" + socket.string();
  auto bus = ChildProcess::spawn({.program = "dbus-daemon",
                                  .args = {"--session", "--nofork", "--address=" + address},
                                  .output_file = folder_.path() / "bus.log"});
  if (!bus) {
    missing_ = bus.error();
    return;
  }
  bus_.emplace(std::move(*bus));
  // The wait ends when the socket appears or the daemon exits; the second look at the socket tells
  // the two apart.
  if (!eventually([&] { return fs::exists(socket) || bus_->poll(); }) || !fs::exists(socket)) {
    missing_ = "the session bus did not start: " + file_text(folder_.path() / "bus.log");
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Keeps the accessibility bus out of the way: nothing here reads it.
  setenv("NO_AT_BRIDGE", "1", 1);
}

DesktopSession::~DesktopSession() {
  // The bus goes first and the display last. Either may be unset when the constructor gave up
  // early.
  for (auto* child : {&bus_, &display_}) {
    if (*child && !(*child)->poll()) {
      ::kill((*child)->pid(), SIGTERM);
      // A child that has not ended five seconds after SIGTERM is killed together with its
      // descendants.
      if (!(*child)->wait(std::chrono::seconds(5))) kill_tree((*child)->pid());
    }
  }
}

// A code of -1 means that the program did not start or ran out of time; the output then holds the
// reason. The output is read before the temporary folder is removed on return.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  TempDir folder;
  fs::path output = folder.path() / "output";
  auto child = ChildProcess::spawn({.program = program, .args = args, .output_file = output});
  if (!child) return {-1, child.error()};
  auto status = child->wait(timeout);
  if (!status) {
    kill_tree(child->pid());
    // Collects the killed child, so that no zombie process stays behind.
    child->wait();
    return {-1, "timed out: " + file_text(output)};
  }
  return {status->code, file_text(output)};
}

std::optional<std::string> app_window() {
  ProgramRun tree = run_program("xwininfo", {"-root", "-tree"});
  // The toolkit also makes small helper windows under the same name.
  static const RE2 line(R"RE((0x[0-9a-f]+) "Velmor": \([^)]*\)\s+(\d+)x(\d+))RE");
  re2::StringPiece input(tree.output);
  std::string id;
  int width = 0, height = 0;
  // Each match moves the input past itself, so the search goes on with the next window. A 420x640
  // window is returned, while a 10x10 helper is passed over.
  while (RE2::FindAndConsume(&input, line, &id, &width, &height)) {
    if (width >= 380 && height >= 560) return id;
  }
  return std::nullopt;
}

bool window_viewable(const std::string& window) {
  return run_program("xwininfo", {"-id", window}).output.find("Map State: IsViewable") != std::string::npos;
}

size_t window_colours(const std::string& window) {
  TempDir folder;
  fs::path shot = folder.path() / "shot.xwd";
  if (run_program("xwd", {"-silent", "-id", window, "-out", shot.string()}).code != 0) return 0;
  std::string image = file_text(shot);
  // The fixed header is 25 words of 4 bytes, so a shorter file cannot be decoded.
  if (image.size() < 100) return 0;
  // The XWD header: 25 big-endian words, then the window name and the colour map.
  uint32_t header_size = big_endian(image, 0), width = big_endian(image, 16), height = big_endian(image, 20);
  uint32_t bits_per_pixel = big_endian(image, 44), bytes_per_line = big_endian(image, 48);
  uint32_t colour_count = big_endian(image, 76);
  // Each colour map entry takes 12 bytes. A 107-byte header with 256 entries puts the first pixel
  // at 107 + 3072 = 3179.
  size_t pixels = header_size + size_t(colour_count) * 12;
  // Only 4-byte pixels are handled, and the last row must lie inside the file before any pixel is
  // read. The sum is made in size_t so that large header values do not wrap at 32 bits.
  if (bits_per_pixel != 32 || pixels + size_t(bytes_per_line) * height > image.size()) return 0;
  std::set<uint32_t> colours;
  for (uint32_t y = 0; y < height; y += 2) {
    // The mask drops the fourth byte of each pixel, so pixels that differ only there count as one
    // colour.
    for (uint32_t x = 0; x < width; x += 2) colours.insert(big_endian(image, pixels + y * bytes_per_line + x * 4) & 0xffffff00u);
  }
  return colours.size();
}

std::vector<TrayItem> tray_menu(const std::string& bus_name) {
  // Asks for the whole tree: parent 0 is the root, depth -1 means no limit, and the empty list
  // requests all properties. A failed call prints nothing that matches and so gives an empty menu.
  ProgramRun layout = run_program("gdbus", {"call", "--session", "--dest", bus_name, "--object-path", tray_menu_path,
                                            "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  std::vector<TrayItem> items;
  // Each child: <(id, {properties}, @av [])>
  static const RE2 child(R"(<\((\d+), \{([^}]*)\})");
  re2::StringPiece input(layout.output);
  TrayItem item;
  std::string properties;
  while (RE2::FindAndConsume(&input, child, &item.id, &properties)) {
    // The item is reused between turns and a failed match leaves its target alone, so both fields
    // are reset or they would keep the previous entry's values.
    item.label.clear();
    item.toggle_state = -1;
    RE2::PartialMatch(properties, R"('label': <'([^']*)'>)", &item.label);
    RE2::PartialMatch(properties, R"('toggle-state': <(\d+)>)", &item.toggle_state);
    items.push_back(item);
  }
  return items;
}

bool click_tray_item(const std::string& bus_name, const std::string& label) {
  // The menu is read again for each click to get the current id. The first item with the label is
  // used, and success means that gdbus exited with 0.
  for (const TrayItem& item : tray_menu(bus_name)) {
    if (item.label != label) continue;
    return run_program("gdbus", {"call", "--session", "--dest", bus_name, "--object-path", tray_menu_path, "--method",
                                 "com.canonical.dbusmenu.Event", "--", std::to_string(item.id), "clicked", "<0>", "0"})
               .code == 0;
  }
  return false;
}
