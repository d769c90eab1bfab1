// A window of fixed size drawn with Dear ImGui on GLFW and OpenGL (the setup
// window). The thread that opens it owns it and draws every frame; the wake
// handle may be called from any thread, also after the window has closed.
// One such window at a time per process.
#pragma once
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

// Straight (not premultiplied) RGBA, 4 bytes a pixel, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Asks the window's thread for a new frame; harmless once the window is gone.
using WakeHandle = std::function<void()>;

struct GuiWindowOptions {
  std::string title;
  int width = 0;  // inner size in points
  int height = 0;
  bool resizable = false;  // a fixed size also means no maximise button
  RgbaImage icon;          // empty: the window manager's default
  // The toolkit's default font is added at 13 points and then at each of these sizes.
  std::vector<float> font_sizes;
};

class GuiWindow {
 public:
  // Errors: the toolkit's own text, e.g. "X11: The DISPLAY environment variable is missing".
  static Result<std::unique_ptr<GuiWindow>> open(const GuiWindowOptions& options);
  ~GuiWindow();
  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  WakeHandle wake_handle() const;
  // The default font at font_sizes[index].
  ImFont* font(size_t index) const;
  // A texture for ImGui::Image, alive as long as the window; `pixels` as given
  // (premultiply first where the blending wants it).
  ImTextureID make_texture(const RgbaImage& image);
  // Draws one frame per batch of events and whenever a frame was requested,
  // until the window is closed. `draw` runs between ImGui's NewFrame and Render.
  void run(const std::function<void()>& draw);
  // Another frame after `delay`, even without an event. Drawing thread only.
  void request_frame_after(std::chrono::milliseconds delay);

 private:
  struct Impl;
  explicit GuiWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
