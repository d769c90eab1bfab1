// An X server of the test's own (Xvfb, on a display number it picks itself)
// and what window tests need from it: a window found by its title, its size
// and size hints, its pixels, and pointer and key input through the XTEST
// extension, as a person's would arrive. One test thread uses it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process.h"

struct Rgb {
  int red = 0, green = 0, blue = 0;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // rows top first
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct WindowGeometry {
  int width = 0;
  int height = 0;
  // The size hints a window manager obeys; equal when the window is of fixed size.
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class VirtualDisplay {
 public:
  VirtualDisplay();  // starts the server; see ok()
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return connection_ != nullptr; }
  const std::string& failure() const { return failure_; }  // why there is no display
  const std::string& name() const { return name_; }        // for DISPLAY, ":7"

  // The mapped top-level window with this title (0 when none came in time).
  unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
  WindowGeometry geometry(unsigned long window);
  Screenshot capture(unsigned long window);

  // Input at a point inside the window.
  void click(unsigned long window, int x, int y);
  // Small letters, digits and "-", one key each.
  void type(const std::string& text);
  void press_with_control(char letter);
  // What a window manager sends when the owner closes the window.
  void ask_to_close(unsigned long window);

 private:
  void key(const char* keysym_name, bool down);
  std::optional<ChildProcess> server_;
  void* connection_ = nullptr;  // Display*
  std::string name_;
  std::string failure_;
};
