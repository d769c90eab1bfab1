/*
 * Runs a private X server as a child process and drives windows on it through one Xlib connection:
 * finding them by title, measuring, capturing pixels, faking mouse and keyboard input, asking them
 * to close. The constructor starts the server, learns its display number from a temporary file and
 * connects; a failure there is left as text in failure_. Of the later calls, wait_for_window alone
 * checks for a missing connection, so the others need a successful start. Usually wait_for_window
 * comes first, as the id it returns is what the window calls take.
 */
#include "support/virtual_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cctype>
#include <thread>

#include "os/file.h"
#include "support/child_files.h"

namespace {

using namespace std::chrono_literals;

Display* as_display(void* connection) { return static_cast<Display*>(connection); }

// Gives the server and the window's thread a moment between input events, so
// a press and its release never land in one frame.
void pause_between_events() { std::this_thread::sleep_for(50ms); }

// A window may vanish between being listed and being read (a dialog's helper
// windows come and go): that is no failure. Other errors go to Xlib's handler.
XErrorHandler xlib_handler = nullptr;
// Xlib has one error handler for the whole process, so this also sees errors of other connections.
// The call that met the vanished window still reports failure to its caller, which has to check
// its result.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return xlib_handler ? xlib_handler(display, error) : 0;
}

// Counts the zero bits below a colour mask, so that a masked pixel can be moved down to start at
// bit 0: 0xff00 gives 8. An empty mask gives 0 instead of looping forever.
int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // The server picks a free display number and writes it to its standard output.
  std::string folder = (std::filesystem::temp_directory_path() / "velmor-xvfb-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so folder holds the real name from here on.
  if (!::mkdtemp(folder.data())) {
    failure_ = "no temporary folder for Xvfb";
    return;
  }
  std::filesystem::path output = std::filesystem::path(folder) / "xvfb.out";
  SpawnOptions options;
  options.program = "Xvfb";
  options.args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  options.output_file = output;
  options.end_with_parent = true;
  auto server = ChildProcess::spawn(options);
  if (!server) {
    failure_ = "cannot start Xvfb: " + server.error();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return;
  }
  server_.emplace(std::move(*server));
  std::string number;
  wait_until(
      [&] {
        std::string text = read_file(output).value_or("");
        size_t start = 0;
        while (start < text.size()) {
          size_t end = text.find('\n', start);
          // Without its newline a number may be half written: "1" could still become "12".
          if (end == std::string::npos) break;
          std::string line = text.substr(start, end - start);
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            number = line;
            return true;
          }
          start = end + 1;
        }
        // A server that has already exited ends the wait early; number then stays empty, which is
        // reported as a failure below.
        return server_->poll().has_value();
      },
      10s);
  std::string log = read_file(output).value_or("");
  std::error_code ignored;
  // The log is read before this, since the failure message needs it.
  std::filesystem::remove_all(folder, ignored);
  if (number.empty()) {
    failure_ = "Xvfb did not start: " + log;
    return;
  }
  name_ = ":" + number;
  connection_ = XOpenDisplay(name_.c_str());
  if (!connection_) failure_ = "cannot connect to Xvfb on " + name_;
  // With a second display in the same process, previous is already this handler; storing it would
  // make the handler call itself without end.
  if (XErrorHandler previous = XSetErrorHandler(ignore_vanished_windows); previous != ignore_vanished_windows)
    xlib_handler = previous;
}

// The connection closes before its server is killed, because Xlib by default exits the process
// when a server goes away under an open connection.
VirtualDisplay::~VirtualDisplay() {
  if (connection_) XCloseDisplay(as_display(connection_));
  if (server_) {
    kill_tree(server_->pid());
    server_->wait(10s);
  }
}

// Looks only at direct children of the root window and wants the exact title on a window that is
// viewable, not merely created. Returns 0 on timeout.
unsigned long VirtualDisplay::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  if (!connection_) return 0;
  Display* display = as_display(connection_);
  Window found = 0;
  wait_until(
      [&] {
        Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
        for (unsigned i = 0; i < count && !found; ++i) {
          char* name = nullptr;
          XWindowAttributes attributes{};
          if (XFetchName(display, children[i], &name) && name) {
            if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable) {
              found = children[i];
            }
            XFree(name);
          }
        }
        if (children) XFree(children);
        return found != 0;
      },
      timeout);
  return found;
}

WindowGeometry VirtualDisplay::geometry(unsigned long window) {
  Display* display = as_display(connection_);
  WindowGeometry geometry;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes)) {
    geometry.width = attributes.width;
    geometry.height = attributes.height;
  }
  // The flags tell which limits the window really set; a limit it left out keeps the default in
  // WindowGeometry.
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied)) {
    if (hints.flags & PMinSize) {
      geometry.min_width = hints.min_width;
      geometry.min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
      geometry.max_width = hints.max_width;
      geometry.max_height = hints.max_height;
    }
  }
  return geometry;
}

Screenshot VirtualDisplay::capture(unsigned long window) {
  Display* display = as_display(connection_);
  WindowGeometry size = geometry(window);
  Screenshot shot;
  // The window must be viewable and wholly on the screen, or the server refuses the request.
  XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = size.width;
  shot.height = size.height;
  shot.pixels.resize(static_cast<size_t>(size.width) * size.height);
  int red_shift = mask_shift(image->red_mask), green_shift = mask_shift(image->green_mask),
      blue_shift = mask_shift(image->blue_mask);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      // Pixels lie row by row: at width 100, x 2 and y 1 land at index 102. With green mask
      // 0xff00, pixel 0x336699 gives 0x6600, shifted to 0x66.
      shot.pixels[static_cast<size_t>(y) * size.width + x] = {
          static_cast<int>((pixel & image->red_mask) >> red_shift),
          static_cast<int>((pixel & image->green_mask) >> green_shift),
          static_cast<int>((pixel & image->blue_mask) >> blue_shift)};
    }
  }
  XDestroyImage(image);
  return shot;
}

void VirtualDisplay::click(unsigned long window, int x, int y) {
  Display* display = as_display(connection_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  // Fake motion takes screen positions, so the point inside the window is translated first.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  // XSync sends the buffered request and waits until the server has handled it; otherwise it could
  // sit in Xlib's buffer through the pause.
  XSync(display, False);
  pause_between_events();
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  pause_between_events();
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  pause_between_events();
}

// Goes to whichever window has the focus. Only the key is pressed, without Shift, so "A" acts like
// "a".
void VirtualDisplay::key(const char* keysym_name, bool down) {
  Display* display = as_display(connection_);
  KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  XSync(display, False);
}

void VirtualDisplay::type(const std::string& text) {
  for (char c : text) {
    // Letters and digits are their own keysym names, but the hyphen has to be spelled out.
    std::string name = c == '-' ? "minus" : std::string(1, c);
    key(name.c_str(), true);
    key(name.c_str(), false);
    pause_between_events();
  }
}

void VirtualDisplay::press_with_control(char letter) {
  std::string name(1, letter);
  key("Control_L", true);
  pause_between_events();
  key(name.c_str(), true);
  key(name.c_str(), false);
  pause_between_events();
  key("Control_L", false);
  pause_between_events();
}

// Sends the message a window manager would send for its close button, so the program itself
// decides what to do; nothing is destroyed here.
void VirtualDisplay::ask_to_close(unsigned long window) {
  Display* display = as_display(connection_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}
