/*
 * Draws the setup form with Dear ImGui and runs its slow work on detached threads. The window's
 * thread owns SetupWindowState; a worker gets copies of the choices it needs, the host pointer,
 * the wake handle and the shared event slot. Starting work sets busy, which locks the form and the
 * Install button; the worker posts one event and wakes the window, and take_event at the top of a
 * frame clears busy and applies the result. Progress text takes another path: it goes into the
 * host's log, from which the frames read the new lines.
 */
#include "setup/setup_window.h"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <stb_image.h>

#include <cfloat>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "os/file_dialog.h"
#include "os/gui_window.h"
#include "os/thread.h"

namespace {

struct DevicesFound {
  std::vector<std::string> devices;
};
struct DetectionFailed {
  std::string error;
};
struct InstallFinished {
  Status result;
};
using SetupEvent = std::variant<DevicesFound, DetectionFailed, InstallFinished>;

// What the owner fills in, as the form edits it.
struct SetupChoices {
  std::string name;
  std::string invite;
  std::string blender;
  std::string device;
  bool keep_awake = true;
};

// One event from a worker thread to the window; a new one replaces one not yet taken.
class SetupEventSlot {
 public:
  void post(SetupEvent event);
  std::optional<SetupEvent> take();

 private:
  // Guards event_, which workers write and the window's thread takes.
  std::mutex slot_lock_;
  std::optional<SetupEvent> event_;
};

struct SetupWindowState {
  ImTextureID logo = nullptr;
  ImVec2 logo_size;
  SetupChoices choices;
  std::vector<std::string> devices;
  // The program's: the work and the progress log. Lives for the process.
  const VelmorSetupHost* host = nullptr;
  std::vector<std::string> lines;  // the log's lines read so far
  // Shared with the worker threads, which may outlive the window.
  std::shared_ptr<SetupEventSlot> events = std::make_shared<SetupEventSlot>();
  bool busy = false;  // a detection or an install is running
  bool installed = false;
  bool preview = false;  // the Install button stays disabled
  // The line count at the last frame; a difference tells setup_log_view to scroll to the newest
  // line.
  size_t lines_shown = 0;
  std::string blender_site_host;
  ImFont* title_font = nullptr;
  ImFont* button_font = nullptr;
  WakeHandle wake;
};

// The program's 192 x 192 icon, decoded.
Result<RgbaImage> program_icon(const VelmorSetupWindow& window);
void start_device_detection(SetupWindowState& state, const WakeHandle& wake);

constexpr size_t worker_stack_bytes = 8 * 1024 * 1024;  // Blender runs and the install's HTTP client

ImVec4 rgb(int red, int green, int blue) { return ImVec4(red / 255.f, green / 255.f, blue / 255.f, 1.f); }

const ImVec4 caption_colour = rgb(143, 155, 168);
const ImVec4 field_colour = rgb(22, 27, 34);
const ImVec4 panel_colour = rgb(10, 12, 15);
const ImVec4 accent_colour = rgb(255, 147, 71);

void apply_style() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_FrameBg] = field_colour;
  style.Colors[ImGuiCol_Button] = field_colour;
}

void start_worker(std::function<void()> body, const std::shared_ptr<SetupEventSlot>& events,
                  const WakeHandle& wake) {
  Status started = start_detached_thread(std::move(body), worker_stack_bytes);
  if (!started) {
    // Serves for an install that could not start as well: take_event only adds the text and clears
    // busy. Without an event busy would stay set and the form locked.
    events->post(DetectionFailed{started.error()});
    wake();
  }
}

// The text is copied into a std::string, so the pointer need only last for this call.
void collect_text(void* texts, const char* text) {
  static_cast<std::vector<std::string>*>(texts)->push_back(text);
}

void install_thread(SetupChoices choices, const VelmorSetupHost* host, std::shared_ptr<SetupEventSlot> events,
                    WakeHandle wake) {
  // These pointers lead into the thread's own choices, which live until the install has returned.
  VelmorSetupChoices given{choices.name.c_str(), choices.invite.c_str(), choices.blender.c_str(),
                           choices.device.c_str(), choices.keep_awake};
  std::string failure;
  bool installed = host->install(host->context, &given, append_text, &failure);
  events->post(InstallFinished{installed ? Status() : fail(failure)});
  wake();
}

void detect_devices_thread(std::string blender, const VelmorSetupHost* host,
                           std::shared_ptr<SetupEventSlot> events, WakeHandle wake) {
  std::vector<std::string> texts;  // the devices, or the one failure
  if (host->detect_devices(host->context, blender.c_str(), collect_text, &texts))
    events->post(DevicesFound{std::move(texts)});
  else
    events->post(DetectionFailed{texts.empty() ? "" : texts.front()});
  wake();
}

// A line the window adds itself: into the list only, not the setup log.
void add_line(SetupWindowState& state, const std::string& line) {
  state.host->add_line(state.host->context, line.c_str());
}

// Handles at most one event a frame. Busy ends whatever the kind; a failed install leaves
// installed false, so the owner can change the form and press Install again.
void take_event(SetupWindowState& state) {
  std::optional<SetupEvent> event = state.events->take();
  if (!event) return;
  state.busy = false;
  if (auto* found = std::get_if<DevicesFound>(&*event)) {
    std::string joined;
    for (const std::string& device : found->devices) joined += (joined.empty() ? "" : ", ") + device;
    add_line(state, "Found: " + joined);
    // The first device found replaces the earlier choice, which need not be in the new list. An
    // empty list leaves the choice alone.
    if (!found->devices.empty()) state.choices.device = found->devices.front();
    state.devices = std::move(found->devices);
  } else if (auto* failed = std::get_if<DetectionFailed>(&*event)) {
    add_line(state, failed->error);
  } else if (auto* finished = std::get_if<InstallFinished>(&*event)) {
    if (finished->result) {
      state.installed = true;
      add_line(state, "Ready. In the window that opened, press \"Pair a phone\".");
    } else {
      add_line(state, finished->result.error());
    }
  }
}

void caption(const char* text) { ImGui::TextColored(caption_colour, "%s", text); }

void setup_header(SetupWindowState& state) {
  // Fits the logo into 88 x 88 and keeps its proportions: 192 x 192 gives a scale of 88 / 192,
  // about 0.458. Without a logo the size is already 88 x 88 and the scale 1.
  float scale = std::min(88.f / state.logo_size.x, 88.f / state.logo_size.y);
  ImVec2 size(state.logo_size.x * scale, state.logo_size.y * scale);
  float top = ImGui::GetCursorPosY();
  if (state.logo)
    ImGui::Image(state.logo, size);
  else
    ImGui::Dummy(size);
  ImGui::SameLine();
  ImGui::PushFont(state.title_font);
  // Comes after PushFont, since the line height is that of the current font. With a height of 24
  // beside a logo 88 high, the title starts 32 below the top.
  ImGui::SetCursorPosY(top + (size.y - ImGui::GetTextLineHeight()) / 2);
  ImGui::TextUnformatted("Velmor");
  ImGui::PopFont();
  ImGui::SetCursorPosY(top + size.y + ImGui::GetStyle().ItemSpacing.y);
}

void browse_blender(SetupWindowState& state) {
  auto picked =
      choose_file_to_open("Open", {{"Blender", {"blender", "blender.exe", "*.exe"}}, {"All Files", {"*"}}});
  if (!picked) return;
  state.choices.blender = *picked;
  start_device_detection(state, state.wake);
}

void device_choices(SetupWindowState& state) {
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 8);
  // BeginCombo returns false while the list is closed, and EndCombo may only follow a true.
  if (!ImGui::BeginCombo("##device", state.choices.device.c_str())) return;
  for (const std::string& device : state.devices) {
    if (ImGui::Selectable(device.c_str(), device == state.choices.device)) state.choices.device = device;
  }
  ImGui::EndCombo();
}

void setup_form(SetupWindowState& state) {
  // While work runs, this lock keeps Browse from starting a second worker. The condition is read
  // once, so a Browse that sets busy in the middle of the frame still meets its matching
  // EndDisabled.
  ImGui::BeginDisabled(state.busy || state.installed);
  float width = ImGui::GetContentRegionAvail().x;
  caption("Pick a name for your address (small letters)");
  char name[25] = {};  // 24 characters at most
  // string::copy writes no terminating zero; the zeroed 25th byte supplies it.
  state.choices.name.copy(name, sizeof name - 1);
  ImGui::SetNextItemWidth(width);
  if (ImGui::InputText("##name", name, sizeof name)) state.choices.name = name;
  caption("Invite code");
  ImGui::SetNextItemWidth(width);
  ImGui::InputText("##invite", &state.choices.invite, ImGuiInputTextFlags_Password);
  caption("Blender");
  ImGui::SetNextItemWidth(width - 96);
  ImGui::InputText("##blender", &state.choices.blender);  // typing here starts no detection
  ImGui::SameLine();
  if (ImGui::Button("Browse...")) browse_blender(state);
  caption("Render with");
  device_choices(state);
  ImGui::Checkbox("Keep this PC awake while plugged in", &state.choices.keep_awake);
  ImGui::EndDisabled();
}

void main_button(SetupWindowState& state) {
  // ImGui takes the button's identity from the part after ###, so it stays the same button while
  // its label changes.
  const char* label = state.installed ? "Installed###main"
                      : state.busy    ? "Working...###main"
                                      : "Install###main";
  // A detection clears the devices when it starts and fills them when it succeeds, so Install
  // needs one that found something.
  bool enabled = !state.busy && !state.installed && !state.devices.empty() && !state.preview;
  ImGui::PushStyleColor(ImGuiCol_Button, accent_colour);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, accent_colour);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, accent_colour);
  ImGui::PushStyleColor(ImGuiCol_Text, panel_colour);
  ImGui::PushFont(state.button_font);
  ImGui::BeginDisabled(!enabled);
  bool pressed = ImGui::Button(label, ImVec2(ImGui::GetContentRegionAvail().x, 42));
  ImGui::EndDisabled();
  ImGui::PopFont();
  ImGui::PopStyleColor(4);
  if (!pressed) return;
  state.busy = true;
  // The captures are copies, because the state belongs to the window's thread and may be gone
  // before the worker ends.
  start_worker([choices = state.choices, host = state.host, events = state.events,
                wake = state.wake] { install_thread(choices, host, events, wake); },
               state.events, state.wake);
}

void setup_log_view(SetupWindowState& state) {
  // Asks from the count already held, so each frame appends only the new lines, those from
  // add_line included.
  state.host->read_lines(state.host->context, state.lines.size(), collect_text, &state.lines);
  // Long lines (an address, a path in a failure, the Blender hint) wrap at the area's edge.
  ImGui::PushTextWrapPos(0.f);
  for (const std::string& line : state.lines) ImGui::TextUnformatted(line.c_str());
  ImGui::PopTextWrapPos();
  // The newest line stays in sight as lines arrive.
  if (state.lines.size() != state.lines_shown) ImGui::SetScrollHereY(1.f);
  state.lines_shown = state.lines.size();
}

// Two nested children: the outer one paints the rounded background and keeps a padding of 8, the
// inner one scrolls, so the text stays clear of the edge while it moves.
void progress_area(SetupWindowState& state) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, field_colour);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImVec2 frame = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("progress", frame, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // The outer child took the padding over at its BeginChild, so it can be popped now and the inner
  // child given none.
  ImGui::PopStyleVar();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The 16 is the padding of both sides: an outer width of 380 leaves 364 for the lines.
  ImGui::BeginChild("lines", ImVec2(frame.x - 16, ImGui::GetContentRegionAvail().y - 8), false);
  setup_log_view(state);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void setup_window_frame(SetupWindowState& state) {
  setup_header(state);
  setup_form(state);
  ImGui::Spacing();
  main_button(state);
  ImGui::Spacing();
  progress_area(state);
}

void SetupEventSlot::post(SetupEvent event) {
  std::lock_guard guard(slot_lock_);
  event_ = std::move(event);
}

std::optional<SetupEvent> SetupEventSlot::take() {
  std::lock_guard guard(slot_lock_);
  std::optional<SetupEvent> taken = std::move(event_);
  // Moving from an optional leaves it holding an emptied value; without the reset, later calls
  // would return that event again.
  event_.reset();
  return taken;
}

Result<RgbaImage> program_icon(const VelmorSetupWindow& window) {
  if (!window.icon_png) return fail("icon-192.png: not built in");
  int width = 0, height = 0, channels = 0;
  // The last argument, 4, asks for RGBA whatever the file holds, so the copy below can count 4
  // bytes a pixel: 192 x 192 x 4 = 147456.
  unsigned char* pixels = stbi_load_from_memory(window.icon_png, static_cast<int>(window.icon_png_size),
                                                &width, &height, &channels, 4);
  if (!pixels) return fail(std::string("icon-192.png: ") + stbi_failure_reason());
  // size_t comes first so that the product is not worked out in int. The copy has to be made
  // before the decoder's pixels are freed.
  RgbaImage image{width, height, std::vector<unsigned char>(pixels, pixels + size_t(width) * height * 4)};
  stbi_image_free(pixels);
  return image;
}

// Clearing the devices keeps Install disabled until this detection succeeds.
void start_device_detection(SetupWindowState& state, const WakeHandle& wake) {
  state.devices.clear();
  add_line(state, "Looking for your graphics card...");
  state.busy = true;
  start_worker([blender = state.choices.blender, host = state.host, events = state.events,
                wake] { detect_devices_thread(blender, host, events, wake); },
               state.events, wake);
}

SetupWindowState setup_window_new(GuiWindow& window, const VelmorSetupWindow& given) {
  apply_style();
  SetupWindowState state;
  state.choices = {given.start.name, given.start.invite, given.start.blender, given.start.device,
                   given.start.keep_awake != 0};
  state.host = given.host;
  state.preview = given.preview != 0;
  state.blender_site_host = given.blender_site_host;
  state.wake = window.wake_handle();
  // The indexes follow font_sizes in show_setup_window: 0 is the 24 size, 1 the 15.
  state.title_font = window.font(0);
  state.button_font = window.font(1);
  if (auto icon = program_icon(given)) {
    state.logo = window.make_texture(*icon);
    state.logo_size = ImVec2(static_cast<float>(icon->width), static_cast<float>(icon->height));
  } else {
    // Keeps setup_header from dividing by zero and reserves the logo's place.
    state.logo_size = ImVec2(88, 88);
  }
  if (!state.choices.blender.empty()) {
    start_device_detection(state, state.wake);
  } else {
    add_line(state,
             "Blender is not installed. Get it from " + state.blender_site_host + ", then press Browse.");
    std::string download = "https://" + state.blender_site_host + "/download/";
    state.host->open_url(state.host->context, download.c_str());
  }
  // The state can move to the caller while a detection runs, because the worker holds no pointer
  // to it, only copies and the shared slot.
  return state;
}

void setup_window_update(SetupWindowState& state, GuiWindow& window) {
  // Taken before drawing, so this frame already shows the result.
  take_event(state);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, panel_colour);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(30, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::Begin("panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // ImGui reads these at Begin; popping them now keeps them off the children and popups drawn
  // inside.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  setup_window_frame(state);
  ImGui::End();
  // Log lines arrive without a wake, so a frame every 200 ms picks them up while work runs. Tested
  // after drawing, so work started in this frame counts.
  if (state.busy) window.request_frame_after(std::chrono::milliseconds(200));
}

}  // namespace

Status show_setup_window(const VelmorSetupWindow& given) {
  GuiWindowOptions window_options;
  window_options.title = "Velmor Setup";
  window_options.width = 440;
  window_options.height = 640;
  window_options.resizable = false;
  if (auto icon = program_icon(given)) window_options.icon = std::move(*icon);
  window_options.font_sizes = {24, 15};
  auto window = GuiWindow::open(window_options);
  if (!window) return std::move(window).take_error();
  SetupWindowState state = setup_window_new(**window, given);
  (*window)->run([&] { setup_window_update(state, **window); });
  return {};
}
