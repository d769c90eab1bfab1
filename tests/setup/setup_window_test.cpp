// The setup window in a real X server (Xvfb): it is found by its title, its
// pixels are read back, and the owner's clicks and keys arrive through XTEST.
// Blender is a stand-in that lists the devices; the install runs against a
// test relay, a stand-in dashboard port and the fake systemctl.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "base/util.h"
#include "os/file.h"
#include "os/process.h"
#include "support/child_files.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/virtual_display.h"

namespace {

using namespace std::chrono_literals;

const Rgb panel{10, 12, 15};
const Rgb field{22, 27, 34};
const Rgb accent{255, 147, 71};

bool near(Rgb a, Rgb b, int tolerance = 8) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}
// The accent colour, drawn at full strength or dimmed over the panel as a disabled button.
bool orange(Rgb c) { return c.red > 140 && c.red > c.green + 40 && c.green > c.blue + 20 && c.blue < 90; }
bool bright(Rgb c) { return c.red > 170 && c.green > 170 && c.blue > 170; }

void write_program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Vertical runs [first, last] of rows in column x where the test holds.
std::vector<std::pair<int, int>> runs_in_column(const Screenshot& shot, int x, int from,
                                                const std::function<bool(Rgb)>& test) {
  std::vector<std::pair<int, int>> runs;
  for (int y = from; y < shot.height; ++y) {
    if (!test(shot.at(x, y))) continue;
    int first = y;
    while (y + 1 < shot.height && test(shot.at(x, y + 1))) ++y;
    runs.push_back({first, y});
  }
  return runs;
}

// What the test reads off the window.
struct WindowView {
  bool button_found = false;
  int button_top = 0, button_bottom = 0;
  bool button_enabled = false;              // drawn at full strength
  int label_width = 0;                      // of the dark label inside the button
  int progress_lines = 0;                   // bands of text rows below the button
  std::vector<std::pair<int, int>> fields;  // text fields, top to bottom
};

WindowView read_view(const Screenshot& shot) {
  WindowView view;
  if (shot.width < 100) return view;
  const int x = 36;  // inside the panel's 30-point margin, left of any centred label
  for (auto [first, last] : runs_in_column(shot, x, 100, orange)) {
    if (last - first < 30) continue;
    view.button_found = true;
    view.button_top = first;
    view.button_bottom = last;
    view.button_enabled = near(shot.at(x, (first + last) / 2), accent);
    int left = shot.width, right = -1;
    for (int y = first; y <= last; ++y) {
      for (int col = x; col < shot.width - x; ++col) {
        if (shot.at(col, y).red < 120) {
          left = std::min(left, col);
          right = std::max(right, col);
        }
      }
    }
    view.label_width = right < 0 ? 0 : right - left + 1;
    break;
  }
  // Fields start at the margin; their text begins a few points further in.
  for (auto run : runs_in_column(shot, 32, 100, [](Rgb c) { return near(c, field, 3); })) {
    if (view.button_found && run.first > view.button_top) break;
    // A text field spans the form; the check box's square does not.
    if (run.second - run.first >= 10 && near(shot.at(300, run.first + 1), field, 3))
      view.fields.push_back(run);
  }
  if (!view.button_found) return view;
  bool in_band = false;
  for (int y = view.button_bottom + 10; y < shot.height - 10; ++y) {
    bool text = false;
    for (int col = 38; col < shot.width - 38 && !text; ++col) text = bright(shot.at(col, y));
    if (text && !in_band) ++view.progress_lines;
    in_band = text;
  }
  return view;
}

class SetupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X display for window tests: " << display_.failure();
    root_ = work_.path() / "root";
    fs::create_directories(root_);
    fs::create_directories(work_.path() / "tmp");
    // A Blender that lists one device, and a browser that notes what it was asked to open.
    blender_ = work_.path() / "bin/blender";
    write_program(blender_, "#!/bin/sh\necho '[\"CPU\"]' > \"$6\"\n");
    write_program(work_.path() / "bin/xdg-open",
                  "#!/bin/sh\necho \"$1\" >> " + (work_.path() / "opened").string() + "\n");
  }
  void TearDown() override {
    if (setup_ && !setup_->poll()) {
      kill_tree(setup_->pid());
      setup_->wait();
    }
  }

  // Starts `velmor setup` on the test's display and waits for its window.
  unsigned long open_window(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = VELMOR_BINARY;
    options.args = {"setup"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = std::map<std::string, std::string>{
        {"DISPLAY", display_.name()},
        {"PATH", (work_.path() / "bin").string() + ":" + VELMOR_FIXTURE_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TMPDIR", (work_.path() / "tmp").string()},
        {"HOME", (work_.path() / "home").string()},
        {"SUDO_USER", "alice"},
        {"FAKE_SYSTEMCTL_LOG", (work_.path() / "systemctl.log").string()},
        // Mesa's drivers are unloaded before the leak check runs, and what they
        // keep to the end can then be attributed to no module.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    options.output_file = work_.path() / "setup.out";
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return 0;
    setup_.emplace(std::move(*child));
    unsigned long window = display_.wait_for_window("Velmor Setup", 30s);
    EXPECT_NE(window, 0u) << output();
    return window;
  }
  // Reads the window again until the view satisfies `done`; the last view.
  WindowView wait_for_view(unsigned long window, const std::function<bool(const WindowView&)>& done,
                           std::chrono::milliseconds timeout = 30s) {
    WindowView view;
    wait_until(
        [&] {
          view = read_view(display_.capture(window));
          return done(view);
        },
        timeout);
    return view;
  }
  std::string output() const { return read_file(work_.path() / "setup.out").value_or(""); }
  std::optional<ExitStatus> close_and_wait(unsigned long window) {
    display_.ask_to_close(window);
    return setup_->wait(30s);
  }

  VirtualDisplay display_;
  TempDir work_;
  fs::path root_;
  fs::path blender_;
  std::optional<ChildProcess> setup_;
};

TEST_F(SetupWindowTest, OpensFixedSizeWithItsControlsAndPreviewNeverEnablesInstall) {
  unsigned long window =
      open_window({"/preview", "/root=" + root_.string(), "/blender=" + blender_.string(), "/name=studio"});
  ASSERT_NE(window, 0u);
  WindowGeometry geometry = display_.geometry(window);
  EXPECT_EQ(geometry.width, 440);
  EXPECT_EQ(geometry.height, 640);
  // Fixed size: the window manager may neither shrink nor grow (nor maximise) it.
  EXPECT_EQ(geometry.min_width, 440);
  EXPECT_EQ(geometry.max_width, 440);
  EXPECT_EQ(geometry.min_height, 640);
  EXPECT_EQ(geometry.max_height, 640);

  // Detection ran: its two lines are in the progress area.
  WindowView view = wait_for_view(window, [](const WindowView& v) { return v.progress_lines >= 2; });
  Screenshot shot = display_.capture(window);
  EXPECT_TRUE(near(shot.at(3, 3), panel));
  EXPECT_TRUE(near(shot.at(436, 636), panel));
  int logo_pixels = 0;  // the icon, in the header's 88-point square
  for (int y = 14; y < 102; ++y) {
    for (int x = 30; x < 118; ++x) logo_pixels += !near(shot.at(x, y), panel, 20);
  }
  EXPECT_GT(logo_pixels, 88 * 88 / 10);
  EXPECT_EQ(view.fields.size(), 4u);  // name, invite code, Blender, device
  ASSERT_TRUE(view.button_found);
  EXPECT_GE(view.button_bottom - view.button_top + 1, 40);
  EXPECT_GT(view.label_width, 20);
  EXPECT_EQ(view.progress_lines, 2);
  // Devices were found, yet the preview keeps Install disabled, also when pressed.
  EXPECT_FALSE(view.button_enabled);
  display_.click(window, 220, (view.button_top + view.button_bottom) / 2);
  EXPECT_FALSE(read_view(display_.capture(window)).button_enabled);
  EXPECT_TRUE(fs::is_empty(root_));

  auto status = close_and_wait(window);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(status->code, 0) << output();
}

TEST_F(SetupWindowTest, WithoutBlenderTheHintShowsTheDownloadPageOpensAndInstallStaysDisabled) {
  unsigned long window = open_window({"/root=" + root_.string(), "/name=studio"});
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(wait_until([&] { return fs::exists(work_.path() / "opened"); }, 10s));
  EXPECT_EQ(read_file(work_.path() / "opened").value_or(""), "https://www.blender.org/download/\n");
  // The hint is longer than the area is wide: it wraps onto a second row.
  WindowView view = wait_for_view(window, [](const WindowView& v) { return v.progress_lines >= 2; });
  EXPECT_EQ(view.progress_lines, 2);
  ASSERT_TRUE(view.button_found);
  EXPECT_FALSE(view.button_enabled);
  auto status = close_and_wait(window);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << output();
}

// Started by a user without the rights, where sudo refuses them: the
// failure shows in a message box before setup ends.
TEST_F(SetupWindowTest, RefusedRightsShowAMessageBox) {
  const fs::perms others_run = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  write_program(work_.path() / "bin/sudo",
                "#!/bin/sh\necho 'sudo: 3 incorrect password attempts' >&2\nexit 1\n");
  for (const fs::path& path : {work_.path(), work_.path() / "bin", work_.path() / "bin/sudo"})
    fs::permissions(path, others_run);
  SpawnOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", VELMOR_BINARY, "setup", "/name=studio"};
  options.environment = std::map<std::string, std::string>{
      {"DISPLAY", display_.name()},
      {"PATH", (work_.path() / "bin").string() + ":/usr/bin:/bin"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  options.output_file = work_.path() / "setup.out";
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  setup_.emplace(std::move(*child));
  unsigned long box = display_.wait_for_window("Velmor", 30s);
  ASSERT_NE(box, 0u) << output();
  EXPECT_NE(output().find("sudo: 3 incorrect password attempts\n"), std::string::npos) << output();
  display_.ask_to_close(box);
  auto status = setup_->wait(30s);
  ASSERT_TRUE(status) << "the message box did not close";
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(output().find("FAILED: Administrator rights are needed to install.\n"), std::string::npos)
      << output();
}

TEST_F(SetupWindowTest, InstallPressedInTheWindowRunsTheInstallAndEndsInstalled) {
  // The relay refuses the first try, so the window goes back to its form once.
  std::atomic<int> registrations = 0;
  TestHttpServer relay([&](const TestRequest&) {
    return TestReply{++registrations == 1 ? 409u : 200u, {}, "{}"};
  });
  TestHttpServer dashboard([](const TestRequest&) { return TestReply{200, {}, "ok"}; });
  write_account_files(root_);  // the install makes the service's account there
  unsigned long window =
      open_window({"/noopen", "/root=" + root_.string(), "/blender=" + blender_.string(), "/name=studio",
                   "/relay=" + relay.url(""), "/dashport=" + std::to_string(dashboard.port())});
  ASSERT_NE(window, 0u);
  WindowView ready = wait_for_view(window, [](const WindowView& v) { return v.button_enabled; });
  ASSERT_TRUE(ready.button_enabled) << output();
  ASSERT_EQ(ready.fields.size(), 4u);
  EXPECT_EQ(ready.progress_lines, 2);  // looking, found

  // The owner replaces the name with 26 letters (the field keeps 24) and types the invite code.
  auto middle = [](std::pair<int, int> run) { return (run.first + run.second) / 2; };
  display_.click(window, 200, middle(ready.fields[0]));
  display_.press_with_control('a');
  display_.type("abcdefghijklmnopqrstuvwxyz");
  display_.click(window, 200, middle(ready.fields[1]));
  display_.type("inv-1");
  int button_middle = (ready.button_top + ready.button_bottom) / 2;
  display_.click(window, 220, button_middle);

  // Refused: Install is enabled again, under the install's lines and the failure.
  WindowView refused =
      wait_for_view(window, [&](const WindowView& v) { return v.button_enabled && v.progress_lines >= 6; });
  ASSERT_TRUE(refused.button_enabled) << output();
  // Checking, device, reserving, and the refusal, which wraps onto a second row.
  EXPECT_EQ(refused.progress_lines, 7) << output();
  EXPECT_EQ(refused.label_width, ready.label_width);
  EXPECT_NE(output().find("Reserving your address...\n"), std::string::npos);
  display_.click(window, 220, button_middle);

  // Installed: the button is disabled again with a longer label, and the install's lines are shown.
  // Then checking, device, reserving, copying, the service, the worker, the
  // address (on two rows) and the closing line.
  WindowView done = wait_for_view(
      window,
      [&](const WindowView& v) {
        return !v.button_enabled && v.label_width > ready.label_width &&
               v.progress_lines >= refused.progress_lines + 9;
      },
      60s);
  EXPECT_FALSE(done.button_enabled) << output();
  EXPECT_GT(done.label_width, ready.label_width);
  EXPECT_EQ(done.progress_lines, refused.progress_lines + 9) << output();

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u) << output();
  for (const TestRequest& request : requests) {
    EXPECT_NE(request.body.find("\"invite\":\"inv-1\""), std::string::npos) << request.body;
    EXPECT_NE(request.body.find("\"name\":\"abcdefghijklmnopqrstuvwx\""), std::string::npos) << request.body;
  }
  std::string printed = output();
  EXPECT_NE(printed.find("Render device: CPU\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Done. Your address: " + relay.url("") + "/abcdefghijklmnopqrstuvwx\n"),
            std::string::npos);
  // The window's own lines are not printed.
  EXPECT_EQ(printed.find("Looking for your graphics card..."), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "opt/velmor/velmor"));
  auto config = read_json_file(root_ / "opt/velmor/app/config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["dashboard_port"], dashboard.port());
  // Keep-awake is on unless the owner unticks it.
  EXPECT_TRUE(fs::exists(root_ / "etc/systemd/sleep.conf.d/velmor-ZuvaGPUWorker.conf"));

  auto status = close_and_wait(window);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << output();
}

}  // namespace
