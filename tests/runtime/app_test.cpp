/*
 * Checks the worker's process-wide state and what hangs on it: derived folders, limits and
 * settings, pause switches, relay address, configuration reading and the log. AppStateTest
 * installs a state through the test entry, which may replace an earlier one, while PublishTest
 * uses the real entry, which accepts a state once per process. Code under test finds the state
 * through app(), so a test must install one before it calls anything that reads it. The last test
 * starts a separate program, because it concerns what happens while a process exits.
 */
#include "runtime/app.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "os/process.h"
#include "support/temp_dir.h"

namespace {

// Installs a state rooted in a fresh folder, built from the given configuration.
class AppStateTest : public ::testing::Test {
 protected:
  // Overwrites any root with the temporary folder but adds limits just when the test gave none.
  // The logs folder has to be created here because log_line does not create it. A second call
  // replaces the state, so app() must be asked again afterwards.
  void install(Json config) {
    config["root"] = dir_.path().string();
    if (!config.contains("limits")) config["limits"] = Json::object();
    auto state = make_app_state(config, dir_.path() / "scripts");
    fs::create_directories(state->logs);
    fs::create_directories(state->control);
    install_app_state_for_tests(std::move(state));
  }

  std::string log_text() { return read_file(app().logs / "server.log").value_or(""); }

  TempDir dir_;
};

TEST_F(AppStateTest, StateDerivesFoldersAndStartValues) {
  install({{"require_local_approval", "no"}});
  const AppState& state = app();
  EXPECT_EQ(state.data, dir_.path() / "data");
  EXPECT_EQ(state.jobs, dir_.path() / "data" / "jobs");
  EXPECT_EQ(state.logs, dir_.path() / "data" / "logs");
  EXPECT_EQ(state.control, dir_.path() / "control");
  EXPECT_EQ(state.local_csrf.size(), 43u);
  EXPECT_NEAR(state.started, now_secs(), 5);
  EXPECT_TRUE(state.require_local_approval);  // a text is no boolean
  install({{"require_local_approval", false}});
  EXPECT_FALSE(app().require_local_approval);
}

TEST_F(AppStateTest, LimitValueGivesSignedWholeNumbersOnly) {
  // The huge value is 2^64 - 1, beyond the signed range, and counts as 0 instead of wrapping to
  // -1. A float counts as 0 even when it is whole, as 5.0 is.
  install({{"limits", Json::parse(R"({"float": 5.0, "negative": -3, "huge": 18446744073709551615,
                                      "max": 9223372036854775807, "text": "7", "flag": true, "ok": 12})")}});
  const std::pair<const char*, int64_t> cases[] = {
      {"float", 0}, {"negative", -3}, {"huge", 0}, {"max", INT64_MAX},
      {"text", 0},  {"flag", 0},      {"ok", 12},  {"absent", 0},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(limit_value(key), value) << key;
}

TEST_F(AppStateTest, SettingsCurrentRenderAndControlFiles) {
  install({});
  app().settings["max_samples"] = 512;
  EXPECT_EQ(setting_value("max_samples"), 512);
  EXPECT_TRUE(setting_value("absent").is_null());

  EXPECT_FALSE(active_job_id());
  app().current = {"0123456789abcdef", 42};
  EXPECT_EQ(active_job_id(), "0123456789abcdef");

  EXPECT_FALSE(is_paused());
  // Two switches share a file name but not a folder: OFF under data pauses, OFF under control is
  // the admin's. Setting the first must leave the second unset.
  fs::create_directory(app().data / "OFF");  // a folder counts too
  EXPECT_TRUE(is_paused());
  EXPECT_FALSE(is_admin_off());
  std::ofstream(app().control / "OFF") << "";
  EXPECT_TRUE(is_admin_off());
}

TEST_F(AppStateTest, RelayNameAndPublicUrl) {
  // Both trailing slashes are removed before the name is joined with a single one.
  install({{"relay", {{"url", "https://relay.example//"}, {"name", "box"}}}});
  EXPECT_EQ(relay_public_url(), "https://relay.example/box");
  EXPECT_EQ(relay_name(), "box");
  // With an empty relay object, address and name both count as empty, and the joining slash alone
  // remains.
  install({{"relay", Json::object()}});
  EXPECT_EQ(relay_public_url(), "/");
  // Without a relay object the PC has no public address.
  install({{"relay", "https://relay.example"}});
  EXPECT_EQ(relay_public_url(), "");
  EXPECT_EQ(relay_name(), "");
  install({{"relay", {{"name", 5}}}});
  EXPECT_EQ(relay_name(), "");
  install({});
  EXPECT_EQ(relay_public_url(), "");
  EXPECT_EQ(relay_name(), "");
}

TEST(WorkerConfigTest, RefusesConfigurationsWithoutRootOrLimits) {
  TempDir dir;
  // Text of a configuration with the expected error, where an empty error means it is accepted.
  // The array lacks both entries and reports the root, so that is checked first; limits must be an
  // object, not merely present.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"root": "/r", "limits": {}})", ""},
      {R"({"limits": {}})", "config: root is missing"},
      {R"({"root": "", "limits": {}})", "config: root is missing"},
      {R"({"root": 5, "limits": {}})", "config: root is missing"},
      {R"([1])", "config: root is missing"},
      {R"({"root": "/r"})", "config: limits are missing"},
      {R"({"root": "/r", "limits": []})", "config: limits are missing"},
  };
  fs::path path = dir.path() / "config.json";
  for (const auto& [text, error] : cases) {
    // Opening the file truncates it, and the temporary closes it before the read, so each case
    // sees its own text alone.
    std::ofstream(path) << text;
    auto config = read_worker_config(path);
    EXPECT_EQ(config.ok() ? "" : config.error(), error) << text;
  }
  EXPECT_EQ(read_worker_config(dir.path() / "missing.json").error(),
            "cannot read " + (dir.path() / "missing.json").string());
}

TEST(WorkerConfigTest, PortsKeepTheirLowSixteenBitsOrFallBack) {
  // 74467 - 65536 = 8931, so a whole number above the range wraps. A negative number, a fraction
  // or a text gives the fallback 1 instead.
  Json config = Json::parse(R"({"ok": 9000, "wrap": 74467, "negative": -1, "fraction": 80.5, "text": "80"})");
  const std::pair<const char*, uint16_t> cases[] = {
      {"ok", 9000}, {"wrap", 8931}, {"negative", 1}, {"fraction", 1}, {"text", 1}, {"absent", 1},
  };
  for (const auto& [key, port] : cases) EXPECT_EQ(config_port(config, key, 1), port) << key;

  for (const char* host : {"::1", "127.0.0.1", "localhost"}) EXPECT_TRUE(is_loopback_bind_host(host)) << host;
  for (Json host : {Json("LOCALHOST"), Json("0.0.0.0"), Json("127.0.0.2"), Json(1), Json()}) {
    EXPECT_FALSE(is_loopback_bind_host(host)) << host;
  }
}

TEST(PublishTest, PublishesOnceAndKeepsTheFirstState) {
  // Needs a process in which no state has been set, so it must come before the first publish. The
  // call runs in a child process, and this one lives on.
  ASSERT_DEATH(app(), "app not started");
  auto first = std::make_unique<AppState>();
  first->root = "/first";
  ASSERT_TRUE(publish_app_state(std::move(first)).ok());
  auto second = std::make_unique<AppState>();
  second->root = "/second";
  Status again = publish_app_state(std::move(second));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "already started");
  EXPECT_EQ(app().root, "/first");
}

const std::string time_stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

TEST_F(AppStateTest, LogLinesAreStampedAndSingleLine) {
  install({});
  // Carriage return and line feed are each replaced by " | ", which leaves two spaces between the
  // bars: "a |  | b". An empty text still gives a stamp and a space.
  log_line("a\r\nb");
  log_line("");
  log_line("job 0123456789abcdef -> done");
  EXPECT_TRUE(RE2::FullMatch(log_text(), (time_stamp + " a \\|  \\| b\n" + time_stamp + " \n" + time_stamp +
                                          " job 0123456789abcdef -> done\n")))
      << log_text();
}

TEST_F(AppStateTest, LogLinesGoToStandardErrorWhileTheLogsFolderIsGone) {
  install({});
  log_line("first");
  // The writer must neither recreate the folder nor lose the line. Once the folder is back, the
  // log holds just "again", so the file is opened anew instead of written through an old handle.
  fs::remove_all(app().logs);
  testing::internal::CaptureStderr();
  log_line("not in the log");
  std::string standard_error = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(standard_error, time_stamp + " not in the log\n")) << standard_error;
  EXPECT_FALSE(fs::exists(app().logs));
  fs::create_directories(app().logs);
  log_line("again");
  EXPECT_TRUE(RE2::FullMatch(log_text(), (time_stamp + " again\n"))) << log_text();
}

TEST_F(AppStateTest, ConcurrentWritersProduceWholeLines) {
  install({});
  constexpr int lines_per_thread = 300;
  auto writer = [](char letter) {
    for (int i = 0; i < lines_per_thread; ++i) log_line(std::string(200, letter));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream text(log_text());
  // Accepts lines made of one letter throughout; two writes mixed into one line would fail here,
  // and a lost line shows in the count of 600.
  const RE2 whole(time_stamp + " (a{200}|b{200})");
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) ASSERT_TRUE(RE2::FullMatch(line, whole)) << line;
  EXPECT_EQ(count, 2 * lines_per_thread);
}

// Threads that are never joined (push notifications) may still read the
// state while the exit handlers run: the state must not be freed under them.
TEST(AppExitTest, ThreadsStillAtWorkNeverSeeTheStateFreed) {
  for (const char* mode : {"publish", "install"}) {
    // Whether a thread is still reading during the exit depends on timing, so each mode gets
    // several runs.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(mode) + " run " + std::to_string(run));
      TempDir dir;
      auto child = ChildProcess::spawn({.program = VELMOR_FIXTURE_DIR "/exit_while_notifying",
                                        .args = {dir.path().string(), mode},
                                        .output_file = dir.path() / "output.txt"});
      ASSERT_TRUE(child) << child.error();
      auto ended = child->wait(std::chrono::seconds(60));
      // A child still running after 60 seconds is ended with its descendants before the assertion
      // stops the test, so that none stays behind.
      if (!ended) kill_tree(child->pid());
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->code, 0) << read_file(dir.path() / "output.txt").value_or("");
    }
  }
}

}  // namespace
