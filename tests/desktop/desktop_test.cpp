/*
 * Tests the desktop app at two levels: the rules for port, navigation and start command by direct
 * calls, and the running program as a child process with a display and session bus of its own. The
 * fixture points the environment into a temporary folder, where the app's page reports, opened
 * addresses and watch files land, and tests poll those files to learn what happened. A test writes
 * the configuration before it starts the app or the worker, because both get its path as an
 * argument. Tray entries are clicked over the session bus, and processes still running are killed
 * when their Started object goes.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/file.h"
#include "runtime/http_server.h"
#include "support/desktop_session.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* bus_name = "org.velmor.VelmorApp";

TEST(DesktopTest, PortComesFromTheFirstPortArgumentElseTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    const char* config;
    uint16_t port;
    bool from_command_line;
  };
  // A port on the command line must be a whole number that fits 16 bits, with a plus sign allowed:
  // 70000 is over 65535, so the configuration's 8080 is used. A whole number from the
  // configuration is instead cut to 16 bits, 70000 - 65536 = 4464, while a negative, fractional or
  // text value gives the default 8932.
  const Case cases[] = {
      {{"--port=9000"}, nullptr, 9000, true},
      {{"--hidden", "--port=+9000"}, nullptr, 9000, true},
      {{"--port=70000"}, R"({"dashboard_port": 8080})", 8080, false},
      {{"--port=-1"}, nullptr, 8932, false},
      {{"--port="}, nullptr, 8932, false},
      {{"--port=+"}, nullptr, 8932, false},
      {{"--port=12x"}, nullptr, 8932, false},
      // Only the first such argument is looked at.
      {{"--port=bad", "--port=9001"}, nullptr, 8932, false},
      {{}, R"({"dashboard_port": 70000})", 4464, false},
      {{}, R"({"dashboard_port": 8080.5})", 8932, false},
      {{}, R"({"dashboard_port": -5})", 8932, false},
      {{}, R"({"dashboard_port": "9000"})", 8932, false},
      {{}, R"([1])", 8932, false},
  };
  for (const Case& c : cases) {
    // No configuration at all is a case of its own, apart from one that is not an object, such as
    // [1].
    std::optional<Json> config;
    if (c.config) config = Json::parse(c.config);
    AppPort port = app_port(c.args, config);
    EXPECT_EQ(port.port, c.port) << ::testing::PrintToString(c.args) << " " << (c.config ? c.config : "");
    EXPECT_EQ(port.from_command_line, c.from_command_line) << ::testing::PrintToString(c.args);
  }
}

TEST(DesktopTest, OnlyTheDashboardAndInlineAddressesStayInTheWindow) {
  // Port 893 is the beginning of 8932, so a comparison that left out the closing slash would take
  // another port's address for the dashboard.
  std::string dashboard = dashboard_url(893);
  EXPECT_EQ(dashboard, "http://127.0.0.1:893/");
  struct Case {
    const char* url;
    bool allowed;
  };
  // The test is on the exact text: localhost, a missing slash or an upper-case scheme all count as
  // another place, even where they would reach the same server. The data, about and blob addresses
  // carry or name their content themselves and may load.
  const Case cases[] = {
      {"http://127.0.0.1:893/", true},         {"http://127.0.0.1:893/#jobs", true},
      {"http://127.0.0.1:8932/", false},       {"http://127.0.0.1:893", false},
      {"http://localhost:893/", false},        {"https://example.com/", false},
      {"mailto:owner@example.com", false},     {"file:///etc/passwd", false},
      {"data:text/html,x", true},              {"about:blank", true},
      {"blob:http://127.0.0.1:893/x", true},   {"HTTP://127.0.0.1:893/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_allowed(dashboard, c.url), c.allowed) << c.url;
}

TEST(DesktopTest, StartCommandStartsHiddenAndKeepsAPortFromTheCommandLine) {
  // The port is left out unless it came from the command line, so a later change in the
  // configuration still takes effect at the next start.
  EXPECT_EQ(app_start_command("/opt/velmor/VelmorApp", {8932, false}), R"("/opt/velmor/VelmorApp" --hidden)");
  EXPECT_EQ(app_start_command("/opt/velmor/VelmorApp", {9000, true}),
            R"("/opt/velmor/VelmorApp" --hidden --port=9000)");
  // The program itself needs the word; quoting as desktop entries want it.
  EXPECT_EQ(app_start_command("/home/a \"b\"/$x/velmor", {8932, false}),
            R"("/home/a \\"b\\"/\\$x/velmor" app --hidden)");
}

TEST(DesktopTest, NoUserFolderIsAnError) {
  TempDir folder;
  const char* home = std::getenv("HOME");
  // Copies the text, since the pointer from getenv may not be used once the variable is unset.
  std::optional<std::string> kept = home ? std::optional<std::string>(home) : std::nullopt;
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  ProgramRun run = run_program(VELMOR_BINARY, {"app", "--config", (folder.path() / "none.json").string()});
  // Put back before the checks, so the tests that follow in this process find their home folder
  // whatever the outcome.
  if (kept) setenv("HOME", kept->c_str(), 1);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.output.find("no user folder"), std::string::npos) << run.output;
}

// Port 0 lets the system choose. The listener is closed before the number is returned, so that the
// program under test can bind it.
uint16_t free_port() {
  auto server = HttpServer::open("127.0.0.1", 0);
  uint16_t port = (*server)->port();
  (*server)->close();
  return port;
}

// A program of the test that is ended with everything it started.
class Started {
 public:
  // Throws when the program cannot be started, so an object that exists always holds a child, and
  // the other methods use child_ without testing it.
  Started(const std::string& program, const std::vector<std::string>& args, const fs::path& output) {
    auto child = ChildProcess::spawn({.program = program, .args = args, .output_file = output});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }
  // Does nothing if the program has ended. Otherwise the whole tree is killed first, because
  // waiting for a program that is still running would block. The wait then makes sure it is gone
  // before the fixture's folder is removed.
  ~Started() {
    if (child_->poll()) return;
    kill_tree(child_->pid());
    child_->wait();
  }
  pid_t pid() const { return child_->pid(); }
  // Empty means still running after the timeout. A program ended by a signal gives 128 plus its
  // number, so SIGTERM (15) reads as 143 and can't be mistaken for a normal end with code 0.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto status = child_->wait(timeout);
    if (!status) return std::nullopt;
    return status->signal ? 128 + status->signal : status->code;
  }

 private:
  std::optional<ChildProcess> child_;
};

// The app as the owner starts it, on a display and a session bus of its own,
// with a home folder, a recording stand-in for the default browser, and the
// page's state written to a probe file.
class DesktopAppTest : public ::testing::Test {
 protected:
  // Without a display or session bus the tests are skipped and not failed. The variables have to
  // be set before a program is started, since a child gets its environment at that moment.
  void SetUp() override {
    if (!session_.ready()) GTEST_SKIP() << session_.missing();
    fs::create_directories(home());
    // The runtime folder must be open to its owner alone, hence mode 0700 on the next line.
    fs::create_directories(folder_.path() / "run");
    ::chmod((folder_.path() / "run").c_str(), 0700);
    setenv("HOME", home().c_str(), 1);
    // With the XDG folders unset, the defaults below HOME apply, and the paths .config and
    // .local/share used in these tests hold.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
    setenv("VELMOR_APP_PROBE", probe_file().c_str(), 1);
    setenv("VELMOR_URL_OPENER", VELMOR_FIXTURE_DIR "/url_opener", 1);
    setenv("VELMOR_OPENED_URLS", opened_file().c_str(), 1);
  }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path probe_file() const { return folder_.path() / "probe.jsonl"; }
  fs::path opened_file() const { return folder_.path() / "opened.txt"; }
  fs::path config_path() const { return folder_.path() / "config.json"; }
  fs::path autostart_entry() const { return home() / ".config" / "autostart" / "velmor.desktop"; }
  fs::path watch_folder() const { return folder_.path() / "root" / "data" / "local"; }

  // The worker's own port is picked here, while the dashboard's comes from the caller, who needs
  // it to build addresses or to give the app a different one.
  void write_config(uint16_t dashboard_port) {
    write_json(config_path(), {{"root", (folder_.path() / "root").string()},
                               {"bind_host", "127.0.0.1"},
                               {"bind_port", free_port()},
                               {"dashboard_port", dashboard_port},
                               {"limits", Json::object()}});
  }

  // The command and its configuration go in front of the caller's arguments: {"--hidden"} becomes
  // app --config <path> --hidden.
  std::unique_ptr<Started> start_app(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"app", "--config", config_path().string()});
    return std::make_unique<Started>(VELMOR_BINARY, args, folder_.path() / "app.log");
  }

  std::unique_ptr<Started> start_worker() {
    return std::make_unique<Started>(VELMOR_BINARY, std::vector<std::string>{"worker", "--config", config_path().string()},
                                     folder_.path() / "worker.log");
  }

  // A missing file reads as no lines. A line the app is still writing does not parse and is left
  // out; the next poll reads it whole.
  std::vector<Json> probe_lines() const {
    std::vector<Json> lines;
    std::istringstream text(read_file(probe_file()).value_or(""));
    for (std::string line; std::getline(text, line);) {
      auto parsed = parse_json_text(line);
      if (parsed) lines.push_back(*parsed);
    }
    return lines;
  }

  // Whether the page reported a state that satisfies the condition.
  template <class Condition>
  bool page_showed(Condition condition, std::chrono::milliseconds timeout = 60s) const {
    // Searches all reports so far and not just the latest, so a state that was shown briefly is
    // still found. Lines with csp or error report problems and are kept from the condition, which
    // can rely on a url being present.
    return eventually(
        [&] {
          for (const Json& line : probe_lines()) {
            if (line.contains("url") && !line.contains("csp") && !line.contains("error") && condition(line)) return true;
          }
          return false;
        },
        timeout);
  }

  std::vector<Json> page_problems() const {
    std::vector<Json> problems;
    for (const Json& line : probe_lines()) {
      if (line.contains("csp") || line.contains("error")) problems.push_back(line);
    }
    return problems;
  }

  // Four entries are the full menu, the one with the empty label included; before that the app has
  // not finished putting it up.
  bool tray_ready() const {
    return eventually([] { return tray_menu(bus_name).size() == 4; }, 60s);
  }

  // -2 stands for a label that is not in the menu, which keeps it apart from the 0 and 1 of an
  // entry that is off or on.
  int toggle_state(const std::string& label) const {
    for (const TrayItem& item : tray_menu(bus_name)) {
      if (item.label == label) return item.toggle_state;
    }
    return -2;
  }

  std::string app_log() const { return read_file(folder_.path() / "app.log").value_or(""); }

  // Declared before the session, so it is destroyed after it, and the display and bus end while
  // their test's files still exist.
  TempDir folder_;
  DesktopSession session_;
};

TEST_F(DesktopAppTest, WaitsForTheWorkerThenShowsTheDashboardInItsWindow) {
  uint16_t port = free_port();
  write_config(port);
  auto app = start_app();
  // The worker is not running yet, so the app has to show its own waiting text and not an error
  // page.
  ASSERT_TRUE(page_showed([](const Json& page) {
    return page["url"] == "about:blank" && page.value("text", "") == "Waiting for the Velmor service to start...";
  })) << app_log();
  std::optional<std::string> window;
  ASSERT_TRUE(eventually([&] { return (window = app_window()) && window_viewable(*window); }, 30s));

  // Started only after the waiting page was seen; with the worker up earlier that page might never
  // appear.
  auto worker = start_worker();
  // A first start opens on the connections page; the greeting proves the page's module ran.
  std::string start_url = "http://127.0.0.1:" + std::to_string(port) + "/#connect";
  ASSERT_TRUE(page_showed([&](const Json& page) {
    std::string greeting = page.value("greet", "");
    return page["url"] == start_url && greeting.ends_with(", render farm");
  })) << app_log();
  // Neither a blocked resource nor a script error may have been reported while the page loaded.
  EXPECT_EQ(page_problems(), std::vector<Json>());
  // A blank or plainly filled window has few colours; more than 100 show that the page was really
  // drawn.
  EXPECT_GT(window_colours(*window), 100u);

  ASSERT_TRUE(tray_ready()) << app_log();
  ASSERT_TRUE(click_tray_item(bus_name, "Quit (renders keep running)"));
  EXPECT_EQ(app->wait_exit(30s), 0) << app_log();
  // The worker is not the app's to stop.
  EXPECT_TRUE(process_alive(worker->pid()));
}

TEST_F(DesktopAppTest, SecondStartBringsTheHiddenFirstForwardAndEnds) {
  write_config(free_port());
  fs::create_directories(autostart_entry().parent_path());
  write_bytes(autostart_entry(), "[Desktop Entry]\nType=Application\nExec=elsewhere\n");
  auto first = start_app({"--hidden"});
  ASSERT_TRUE(tray_ready()) << app_log();
  EXPECT_EQ(toggle_state("Start with Windows"), 1);  // an entry exists, whatever it holds
  std::optional<std::string> window = app_window();
  // No window yet and a window that is not shown both count as hidden.
  EXPECT_FALSE(window && window_viewable(*window));

  // Started without --hidden while the first still runs: it has to hand over to that one and end
  // with code 0 by itself.
  auto second = start_app();
  EXPECT_EQ(second->wait_exit(30s), 0) << app_log();
  EXPECT_TRUE(eventually([&] { return (window = app_window()) && window_viewable(*window); }, 30s));
  // A wait of zero only asks for the status; an empty answer means the first app is still running.
  EXPECT_FALSE(first->wait_exit(0ms));
}

TEST_F(DesktopAppTest, TrayMenuTogglesStartWithTheSessionAndQuitResumesPausedRenders) {
  uint16_t port = free_port();
  // The configuration gets a port other than the one on the command line, so the entry's port
  // below can only have come from the argument.
  write_config(free_port());
  fs::path blender_program = folder_.path() / "bin" / "blender";
  fs::create_directories(blender_program.parent_path());
  // The sleeper runs under the name blender, so the watch takes it for a render without a real one
  // being needed.
  fs::copy_file(VELMOR_FIXTURE_DIR "/fake_blender_sleeper", blender_program);
  TestProcess blender(blender_program, {"-b", (folder_.path() / "shot.blend").string(), "-a"});
  // The watch names a render by its process number, and the same id names the file that asks for a
  // pause.
  std::string id = "blender-" + std::to_string(blender.pid());

  auto app = start_app({"--hidden", "--port=" + std::to_string(port)});
  ASSERT_TRUE(tray_ready()) << app_log();
  std::vector<std::string> labels;
  for (const TrayItem& item : tray_menu(bus_name)) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Velmor", "Start with Windows", "", "Quit (renders keep running)"}));
  EXPECT_EQ(toggle_state("Start with Windows"), 0);

  // The watch runs inside the app: it lists the render and suspends it on request.
  ASSERT_TRUE(eventually([&] {
    auto status = read_json_file(watch_folder() / "status.json");
    return status && (*status)["jobs"].dump().find(id) != std::string::npos;
  }, 30s)) << app_log();
  write_bytes(watch_folder() / (id + ".pause"), "");
  // T is the state Linux gives a stopped process.
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }, 30s));

  ASSERT_TRUE(click_tray_item(bus_name, "Start with Windows"));
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart_entry()); }));
  std::string entry = read_file(autostart_entry()).value_or("");
  // The line ends on both sides make this match the whole Exec line, so a further argument would
  // fail it.
  EXPECT_NE(entry.find("\nExec=\"" + fs::path(VELMOR_BINARY).string() + "\" app --hidden --port=" +
                       std::to_string(port) + "\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(toggle_state("Start with Windows"), 1);

  ASSERT_TRUE(click_tray_item(bus_name, "Start with Windows"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(autostart_entry()); }));
  EXPECT_EQ(toggle_state("Start with Windows"), 0);

  // An entry removed by hand cannot be removed again: the mark returns.
  ASSERT_TRUE(click_tray_item(bus_name, "Start with Windows"));
  // The entry must have been written before it is deleted by hand, or the app could create it
  // after the deletion.
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart_entry()); }));
  fs::remove(autostart_entry());
  ASSERT_TRUE(click_tray_item(bus_name, "Start with Windows"));
  // Events are handled in order: once the window shows, the choice before it was handled.
  ASSERT_TRUE(click_tray_item(bus_name, "Open Velmor"));
  std::optional<std::string> window;
  ASSERT_TRUE(eventually([&] { return (window = app_window()) && window_viewable(*window); }, 30s));
  EXPECT_EQ(toggle_state("Start with Windows"), 1);
  // The click that could not remove the entry must not have written a new one either.
  EXPECT_FALSE(fs::exists(autostart_entry()));

  ASSERT_TRUE(click_tray_item(bus_name, "Quit (renders keep running)"));
  EXPECT_EQ(app->wait_exit(30s), 0) << app_log();
  // Checked at once and without polling: the render has to be running again by the time the app
  // has exited.
  EXPECT_NE(process_state(blender.pid()), 'T');
  EXPECT_EQ(read_json_file(watch_folder() / "suspended.json"), Json::array());
}

// Stopped by its parent (a terminal's Ctrl+C, a plain kill), the app ends as
// Quit does: the renders its watch paused run again, and the exit code is 0.
TEST_F(DesktopAppTest, StopSignalsEndTheAppAsQuitDoes) {
  write_config(free_port());
  fs::path blender_program = folder_.path() / "bin" / "blender";
  fs::create_directories(blender_program.parent_path());
  fs::copy_file(VELMOR_FIXTURE_DIR "/fake_blender_sleeper", blender_program);
  TestProcess blender(blender_program, {"-b", (folder_.path() / "shot.blend").string(), "-a"});
  fs::create_directories(watch_folder());
  // Written once, before the first app starts. The second round writes no new request, so that app
  // has to act on the same file after the first one has let the render run again.
  write_bytes(watch_folder() / ("blender-" + std::to_string(blender.pid()) + ".pause"), "");
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    auto app = start_app({"--hidden"});
    ASSERT_TRUE(tray_ready()) << app_log();
    // The render must be seen stopped before the signal is sent; otherwise finding it running
    // afterwards would prove nothing.
    ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }, 30s)) << app_log();
    ::kill(app->pid(), signal_number);
    // An app killed by the signal itself would give 130 for SIGINT or 143 for SIGTERM, so 0 shows
    // that it ended in its own way.
    EXPECT_EQ(app->wait_exit(30s), 0) << app_log();
    EXPECT_TRUE(eventually([&] { return process_state(blender.pid()) != 'T'; }));
  }
}

TEST_F(DesktopAppTest, LinksToOtherPlacesOpenInTheDefaultBrowserAndTheWindowStays) {
  // A page in the dashboard's place whose script follows its own links, then
  // marks its title.
  std::unique_ptr<TestHttpServer> dashboard;
  // The pointer is declared first and filled here because the handler refers to it for the
  // server's own port, which is known only once the server exists.
  dashboard = std::make_unique<TestHttpServer>([&](const TestRequest& request) {
    TestReply reply;
    reply.headers = {{"Content-Type", "text/html"}, {"Content-Security-Policy", "script-src 'unsafe-inline'"}};
    // Reaches this same server under another host name, so the app has to tell places apart by
    // address and not by who answers.
    std::string other = "http://localhost:" + std::to_string(dashboard->port()) + "/elsewhere";
    if (request.target == "/") {  // anything else: the icon
      // Clicks the five links 100 ms apart and sets the title only after the last. Had one of them
      // led the window away, the script would have stopped and the title would never read "done".
      reply.body = "<!doctype html><a id=a href='https://example.com/docs'>a</a><a id=b href='mailto:owner@example.com'>b"
                   "</a><a id=c target=_blank href='https://example.org/new'>c</a><a id=d href='file:///etc/hostname'>d"
                   "</a><a id=e href='" + other + "'>e</a><script>"
                   "const ids=['a','b','c','d','e'];let i=0;const next=()=>{if(i<ids.length){"
                   "document.getElementById(ids[i++]).click();setTimeout(next,100);}else{document.title='done';}};"
                   "setTimeout(next,100);</script>";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  uint16_t port = dashboard->port();
  write_config(port);
  // An existing data folder makes this a later start, so the address gets no "#connect".
  fs::create_directories(home() / ".local" / "share" / "velmor" / "app");  // not a first start

  auto app = start_app();
  std::string start = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(page_showed([&](const Json& page) { return page["url"] == start && page.value("title", "") == "done"; }))
      << app_log();
  // In sorted order, and complete: the mailto and file links must open nowhere, neither in the
  // window nor in the browser.
  std::vector<std::string> expected{"http://localhost:" + std::to_string(port) + "/elsewhere",
                                    "https://example.com/docs", "https://example.org/new"};
  std::vector<std::string> opened;
  // The list is rebuilt on each poll and sorted, since the order in which the opener's runs write
  // their lines is not fixed.
  EXPECT_TRUE(eventually([&] {
    opened.clear();
    std::istringstream text(read_file(opened_file()).value_or(""));
    for (std::string line; std::getline(text, line);) opened.push_back(line);
    std::sort(opened.begin(), opened.end());
    return opened == expected;
  })) << ::testing::PrintToString(opened);
  // The start address had no "#connect", and the window never left the dashboard.
  for (const Json& line : probe_lines()) {
    if (!line.contains("url") || line["url"] == "about:blank") continue;
    EXPECT_TRUE(line["url"].get<std::string>().starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << line;
    EXPECT_EQ(line["url"].get<std::string>().find("#connect"), std::string::npos) << line;
  }
}

}  // namespace
