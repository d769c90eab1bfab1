/*
 * Runs an ImGui window on GLFW. GuiWindow::open() builds toolkit, window, context, fonts and
 * backends in that order into an Impl, whose destructor takes them down in reverse. run() then
 * sleeps in GLFW until input, a posted wake or a requested time, and draws. Key and character
 * callbacks only queue what arrives; deliver_input() hands it to ImGui's own callbacks just before
 * a frame. A wake handle shares nothing but the locked WakeState, which is why it can outlive the
 * window.
 */
#include "os/gui_window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace {

// GLFW calls the error callback on the thread that caused the error, which may be a worker inside
// a wake handle.
std::mutex glfw_error_lock;
std::string glfw_last_error;  // guarded by glfw_error_lock

void remember_glfw_error(int, const char* text) {
  std::lock_guard guard(glfw_error_lock);
  // Copied, since GLFW's text need not outlive the callback.
  glfw_last_error = text ? text : "";
}

Error glfw_failure(const std::string& fallback) {
  std::lock_guard guard(glfw_error_lock);
  return fail(glfw_last_error.empty() ? fallback : glfw_last_error);
}

// Whether wake() may still reach GLFW: cleared under the lock before it ends,
// so a worker thread finishing late never posts into a terminated library.
struct WakeState {
  std::mutex open_lock;
  bool open = true;
};

}  // namespace

struct GuiWindow::Impl {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  bool backends_ready = false;
  std::vector<ImFont*> fonts;
  std::vector<GLuint> textures;
  std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
  // The earliest frame asked for; empty means run() may sleep until an event.
  std::optional<std::chrono::steady_clock::time_point> frame_due;
  // This ImGui reads keys as up or down once a frame, so a key pressed and
  // released between two frames (a quick Ctrl+A) would be lost. Keys and
  // characters wait here, in order, and each key changes at most once a frame.
  struct InputEvent {
    bool character = false;
    int key = 0, scancode = 0, action = 0, mods = 0;
    unsigned codepoint = 0;
  };
  std::deque<InputEvent> pending_input;
  // ImGui's own callbacks, as they were before the queueing ones replaced them.
  GLFWkeyfun imgui_key = nullptr;
  GLFWcharfun imgui_char = nullptr;

  static Impl& of(GLFWwindow* window) { return *static_cast<Impl*>(glfwGetWindowUserPointer(window)); }
  static void queue_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    of(window).pending_input.push_back({false, key, scancode, action, mods, 0});
  }
  static void queue_character(GLFWwindow* window, unsigned codepoint) {
    of(window).pending_input.push_back({true, 0, 0, 0, 0, codepoint});
  }
  // Passes on as much input as one frame can take. With A down, the character and A up in the
  // queue, the first frame gets the press and the character, and the release waits for the next.
  void deliver_input() {
    std::set<int> changed;
    while (!pending_input.empty()) {
      const InputEvent& event = pending_input.front();
      if (event.character) {
        if (imgui_char) imgui_char(window, event.codepoint);
      } else {
        // A second change of the same key ends the batch. The event stays at the front with all
        // that follows it, so the order is kept. Repeats do not change whether a key is down and
        // pass freely.
        if (event.action != GLFW_REPEAT && !changed.insert(event.key).second) return;
        if (imgui_key) imgui_key(window, event.key, event.scancode, event.action, event.mods);
      }
      // Removed only after use, because `event` refers to the front element.
      pending_input.pop_front();
    }
  }

  ~Impl() {
    {
      std::lock_guard guard(wake->open_lock);
      wake->open = false;
    }
    // Deleting textures and shutting down the OpenGL backend need this context current, and it
    // goes away with the window.
    if (window) glfwMakeContextCurrent(window);
    if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    if (backends_ready) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    if (context) ImGui::DestroyContext(context);
    if (window) glfwDestroyWindow(window);
    // Balances glfwInit(): an Impl is made only after that has succeeded, so this also covers a
    // window that failed to open.
    glfwTerminate();
  }
};

GuiWindow::GuiWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GuiWindow::~GuiWindow() = default;

Result<std::unique_ptr<GuiWindow>> GuiWindow::open(const GuiWindowOptions& options) {
  // Set before glfwInit() so that the reason for a failed start is caught too.
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return glfw_failure("the window toolkit could not start");
  auto impl = std::make_unique<Impl>();
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  impl->window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!impl->window) return glfw_failure("the window could not be opened");
  if (!options.icon.pixels.empty()) {
    // GLFWimage wants a non-const pointer, but GLFW only reads the pixels and copies them during
    // the call.
    GLFWimage icon{options.icon.width, options.icon.height,
                   const_cast<unsigned char*>(options.icon.pixels.data())};
    glfwSetWindowIcon(impl->window, 1, &icon);
  }
  glfwMakeContextCurrent(impl->window);
  glfwSwapInterval(1);
  IMGUI_CHECKVERSION();
  impl->context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window's layout is kept on disk
  io.LogFilename = nullptr;
  // The first font added is the one ImGui draws with by default. It is not put in `fonts`, so
  // font(0) is the first of font_sizes.
  io.Fonts->AddFontDefault();
  for (float size : options.font_sizes) {
    ImFontConfig config;
    config.SizePixels = size;
    impl->fonts.push_back(io.Fonts->AddFontDefault(&config));
  }
  // Passing true installs ImGui's callbacks now; the glfwSet calls below must come later, as they
  // return those callbacks for deliver_input() to use.
  if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    return fail("OpenGL 3 is not available for the window");
  }
  impl->backends_ready = true;
  // Must precede the queueing callbacks, which find their Impl through this pointer.
  glfwSetWindowUserPointer(impl->window, impl.get());
  impl->imgui_key = glfwSetKeyCallback(impl->window, Impl::queue_key);
  impl->imgui_char = glfwSetCharCallback(impl->window, Impl::queue_character);
  return std::unique_ptr<GuiWindow>(new GuiWindow(std::move(impl)));
}

WakeHandle GuiWindow::wake_handle() const {
  // Captures the shared state and not the Impl, so a handle kept after closing still finds a valid
  // lock and flag.
  return [wake = impl_->wake] {
    // Held across the post as well as the test; otherwise GLFW could be terminated between the
    // two.
    std::lock_guard guard(wake->open_lock);
    if (wake->open) glfwPostEmptyEvent();
  };
}

ImFont* GuiWindow::font(size_t index) const {
  return index < impl_->fonts.size() ? impl_->fonts[index] : nullptr;
}

ImTextureID GuiWindow::make_texture(const RgbaImage& image) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Only one level is uploaded, and OpenGL's default minifying filter would need mipmaps to sample
  // the texture at all.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Rows are read as tightly packed, so a row length left by other OpenGL code must not apply.
  // `pixels` has to hold width * height * 4 bytes.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  impl_->textures.push_back(texture);
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture));
}

void GuiWindow::request_frame_after(std::chrono::milliseconds delay) {
  auto due = std::chrono::steady_clock::now() + delay;
  // Only an earlier time replaces a waiting one: after requests for 500 ms and then 100 ms the
  // frame comes at 100 ms.
  if (!impl_->frame_due || due < *impl_->frame_due) impl_->frame_due = due;
}

void GuiWindow::run(const std::function<void()>& draw) {
  // ImGui settles a click or a key over two frames, so each wake draws two.
  int frames_left = 2;
  while (!glfwWindowShouldClose(impl_->window)) {
    // While frames are still owed the loop only polls; it sleeps once the count is 0, and waking
    // sets it back to 2.
    if (frames_left > 0) {
      glfwPollEvents();
    } else {
      if (impl_->frame_due) {
        double seconds =
            std::chrono::duration<double>(*impl_->frame_due - std::chrono::steady_clock::now()).count();
        if (seconds > 0)
          glfwWaitEventsTimeout(seconds);
        else
          glfwPollEvents();
      } else {
        glfwWaitEvents();
      }
      frames_left = 2;
    }
    // Cleared before draw(), so that draw() can ask for the next frame. A past time left here
    // would keep the loop from sleeping.
    if (impl_->frame_due && std::chrono::steady_clock::now() >= *impl_->frame_due) impl_->frame_due.reset();
    --frames_left;
    impl_->deliver_input();
    // Input held back by deliver_input() needs another frame now, not at the next event.
    if (!impl_->pending_input.empty()) frames_left = std::max(frames_left, 1);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    int width = 0, height = 0;
    // In pixels, which on a scaled display can differ from the window size.
    glfwGetFramebufferSize(impl_->window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(impl_->window);
  }
}
