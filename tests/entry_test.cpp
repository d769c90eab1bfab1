/*
 * Checks how the program reads its command line and how the built executable behaves when run. The
 * parsing tests call parse_command_line in process. The fixture tests place the executable under a
 * chosen name in a fresh folder, run it through the shell, and compare its exit code, standard
 * output and standard error. Two tests start it as a child process instead: one needs a worker
 * that keeps running, the other sends signals during start-up. Environment variables set for a run
 * belong to the test process and are inherited by the child, so they are unset again afterwards.
 */
#include "entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "jobs/client.h"
#include "os/file_mode.h"
#include "os/process.h"
#include "runtime/http_server.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/test_process.h"

namespace {

using Args = std::vector<std::string>;

// One command line, the words that must be left after parsing, and the configuration path that
// must come out.
struct LineCase {
  Args args;
  Args rest;
  std::string config_path;
};

// Only the first pair is taken out: for "--config a --config b worker" the path is "a" and
// "--config b worker" stays. The word after --config is its value whatever it looks like, even
// another --config or an empty string. A --config at the very end has no value, so it is dropped
// and the default path stands. The match is on the whole word, which leaves "--config=x" and
// "--configs" alone.
TEST(ParseCommandLineTest, TakesOutTheFirstConfigPairWhereverItStands) {
  // The default follows from the folder of the executable passed below, /opt/velmor/velmor, as
  // long as nothing exists at /opt/velmor/app/config.json.
  const std::string beside = "/opt/velmor/config.json";
  const LineCase cases[] = {
      {{"--config", "/x/config.json", "worker"}, {"worker"}, "/x/config.json"},
      {{"worker", "--config", "/x/config.json"}, {"worker"}, "/x/config.json"},
      {{"ctl", "approve", "--config", "c.json", "0123456789abcdef"},
       {"ctl", "approve", "0123456789abcdef"},
       "c.json"},
      {{"worker", "--config"}, {"worker"}, beside},
      {{"--config", "a", "--config", "b", "worker"}, {"--config", "b", "worker"}, "a"},
      {{"--config", "--config"}, {}, "--config"},
      {{"worker", "--config", ""}, {"worker"}, ""},
      {{"worker", "--config=x", "--configs", "y"}, {"worker", "--config=x", "--configs", "y"}, beside},
      {{}, {}, beside},
  };
  for (const auto& c : cases) {
    CommandLine line = parse_command_line(c.args, "/opt/velmor/velmor");
    EXPECT_EQ(line.args, c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(line.config_path, c.config_path) << testing::PrintToString(c.args);
  }
}

TEST(ParseCommandLineTest, DefaultPathPrefersAnythingAtAppConfigJson) {
  TempDir dir;
  fs::path executable = dir.path() / "velmor";
  // Parses afresh on each call, so every expectation below sees the disk as the step before it
  // left it.
  auto default_path = [&] { return parse_command_line({"worker"}, executable).config_path; };
  EXPECT_EQ(default_path(), dir.path() / "config.json");
  // An existing config.json beside the executable changes nothing, as that path is the answer
  // whether or not the file is there.
  std::ofstream(dir.path() / "config.json") << "{}";
  EXPECT_EQ(default_path(), dir.path() / "config.json");
  fs::create_directories(dir.path() / "app" / "config.json");  // a folder of that name counts
  EXPECT_EQ(default_path(), dir.path() / "app" / "config.json");
  // The folder has to go first, since a file stream cannot create a file where a folder of the
  // same name stands.
  fs::remove(dir.path() / "app" / "config.json");
  std::ofstream(dir.path() / "app" / "config.json") << "{}";
  EXPECT_EQ(default_path(), dir.path() / "app" / "config.json");
}

// Only the last dot counts, so "velmor.tar.gz" gives "velmor.tar", and an empty path gives an
// empty stem instead of failing.
TEST(ParseCommandLineTest, StemIsTheLowerCaseNameBeforeTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/velmor", "velmor"},
      {"/x/VelmorApp", "velmorapp"},
      {"/x/VELMORAPP.exe", "velmorapp"},
      {"/x/VelmorSetup.exe", "velmorsetup"},
      {"/x/velmor.tar.gz", "velmor.tar"},
      {"", ""},
  };
  for (const auto& [executable, stem] : cases) {
    EXPECT_EQ(parse_command_line({}, executable).executable_stem, stem) << executable;
  }
}

// What one run left behind: its exit code and the full text of both output streams.
struct RunResult {
  // Stays -1 for a run that did not exit normally; no real exit status has that value.
  int code = -1;
  std::string out;
  std::string err;
};

// The built executable under another name in a fresh folder: a hard link where
// possible, since the running name comes from /proc/self/exe, else a copy.
class BinaryTest : public ::testing::Test {
 protected:
  // The error_code overload keeps a refused link, for example across file systems, from throwing,
  // and the copy takes over. Use each name once per test: with the target already there the link
  // fails and copy_file, which does not overwrite by default, throws. A symbolic link would not
  // do, because /proc/self/exe resolves it to the built file's own name.
  fs::path place(const std::string& name) {
    fs::path target = dir_.path() / name;
    std::error_code error;
    fs::create_hard_link(VELMOR_BINARY, target, error);
    if (error) fs::copy_file(VELMOR_BINARY, target);
    return target;
  }

  // Runs the program with arguments given as shell words, without a display.
  RunResult run(const fs::path& program, const std::string& args) {
    // Both files are truncated by the next run, so the result carries their text rather than their
    // paths.
    fs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    // The paths are quoted but args is not, so the shell splits it into words: '' in args passes
    // one empty argument. Standard input is /dev/null, so a program that reads it meets the end at
    // once.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + program.string() + "' " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "' </dev/null";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out).value_or(""),
            read_file(err).value_or("")};
  }

  // GoogleTest builds a new fixture for each test, so placed executables and output files do not
  // carry over to the next one.
  TempDir dir_;
};

const std::string usage =
    "velmor worker [--config <config.json>]   run the render worker\n"
    "velmor app                               the dashboard in its own window (VelmorApp.exe)\n"
    "velmor watch  [--config <config.json>]   show and pause renders you start by hand\n"
    "velmor ctl ...                           approve / cancel / switch off (velmor ctl help)\n"
    "velmor client ...                        use a worker from anywhere (velmor client help)\n"
    "velmor setup [/silent /name=.. ...]      install (same as running VelmorSetup.exe); /uninstall "
    "removes\n";

TEST_F(BinaryTest, UsageAndVersionGoToStandardOutputWithCodeZero) {
  fs::path velmor = place("velmor");
  // None of these begins with a mode word once parsed. "Worker" shows that case matters, and the
  // last one loses its first pair and then begins with the remaining "--config".
  for (const char* args : {"", "Worker", "help", "''", "--config a --config b worker"}) {
    RunResult result = run(velmor, args);
    EXPECT_EQ(result.code, 0) << args;
    EXPECT_EQ(result.out, usage) << args;
    EXPECT_EQ(result.err, "") << args;
  }
  RunResult version = run(velmor, "--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "velmor 3.0.0\n");
  EXPECT_EQ(version.err, "");
}

// A failing mode shows "FAILED: <error>" and then the error alone on standard error.
void expect_failure_lines(const RunResult& result) {
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  // An ASSERT leaves only this helper, not the test that called it, and it needs a function
  // returning void.
  ASSERT_TRUE(result.err.starts_with("FAILED: ")) << result.err;
  size_t end = result.err.find('\n');
  ASSERT_NE(end, std::string::npos) << result.err;
  // 8 is the length of "FAILED: ". For "FAILED: x\nx\n" the first newline is at 9, so the error is
  // the single character "x" and the rest must be exactly "x\n".
  std::string error = result.err.substr(8, end - 8);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(result.err.substr(end + 1), error + "\n");
}

TEST_F(BinaryTest, FailingModeExitsWithOneAfterTwoLines) {
  fs::path velmor = place("velmor");
  // Nothing creates missing.json, so the modes fail while reading their configuration.
  std::string config = "--config '" + (dir_.path() / "missing.json").string() + "'";
  expect_failure_lines(run(velmor, "watch " + config));
  expect_failure_lines(run(velmor, "worker --version " + config));  // the mode word comes first
}

// The command lines a person types show their error, or their usage, once.
TEST_F(BinaryTest, CommandLinesShowTheirFailureOnce) {
  fs::path velmor = place("velmor");
  const std::string missing = (dir_.path() / "missing.json").string();
  const fs::path config = dir_.path() / "config.json";
  std::ofstream(config) << Json{{"root", dir_.path().string()}}.dump();
  struct Case {
    const char* zuva_url;  // nullptr: unset
    std::string args;
    // Without the final newline, which the comparison below adds. The text must match whole, so a
    // second copy or a "FAILED: " prefix would fail the case.
    std::string err;
  };
  const Case cases[] = {
      {nullptr, "ctl list --config '" + missing + "'", "cannot read " + missing},
      {nullptr, "ctl show 0123 --config '" + config.string() + "'", "bad job id"},
      {nullptr, "client", client_usage()},
      {nullptr, "client status", "set ZUVA_URL"},
      {"http://127.0.0.1:9", "client help", client_usage()},
      {"http://127.0.0.1:9", "client wait 0123456789abcdef", client_usage()},
  };
  // The key is present in every case, which leaves the address as the only setting that varies.
  setenv("ZUVA_KEY", "zg_test", 1);
  for (const Case& c : cases) {
    if (c.zuva_url) {
      setenv("ZUVA_URL", c.zuva_url, 1);
    } else {
      // Clears the value of the previous case and also one inherited from the environment the
      // tests were started in.
      unsetenv("ZUVA_URL");
    }
    RunResult result = run(velmor, c.args);
    EXPECT_EQ(result.code, 1) << c.args;
    EXPECT_EQ(result.out, "") << c.args;
    EXPECT_EQ(result.err, c.err + "\n") << c.args;
  }
  unsetenv("ZUVA_URL");
  unsetenv("ZUVA_KEY");
}

TEST_F(BinaryTest, NameOfTheExecutablePicksTheMode) {
  // A setup copy given arguments runs them like any copy.
  RunResult setup = run(place("VelmorSetup"), "--version");
  EXPECT_EQ(setup.code, 0);
  EXPECT_EQ(setup.out, "velmor 3.0.0\n");

  // An app copy starts the desktop app whatever the arguments; without a
  // display that fails, and only the FAILED line is shown.
  for (const char* name : {"VelmorApp", "velmorAPP.exe"}) {
    RunResult app = run(place(name), "--version");
    EXPECT_EQ(app.code, 1) << name;
    EXPECT_EQ(app.out, "") << name;
    EXPECT_TRUE(app.err.starts_with("FAILED: ")) << name << ": " << app.err;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(app.err.find('\n'), app.err.size() - 1) << name << ": " << app.err;
  }
}

// The desktop's toolkits are the window module's; libcurl and libsystemd are
// loaded by the few modes that use them.
TEST_F(BinaryTest, TheProgramLinksNoDesktopToolkitNorTheLibrariesLoadedLater) {
  // ldd also lists what the linked libraries need themselves, so a toolkit pulled in indirectly
  // would show up as well.
  RunResult linked = run("/usr/bin/ldd", VELMOR_BINARY);
  // Without this stop, a failed ldd with empty output would pass all the searches below.
  ASSERT_EQ(linked.code, 0) << linked.err;
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcore", "libayatana",
                              "libglfw", "libGL", "libX11", "libcurl", "libsystemd"}) {
    EXPECT_EQ(linked.out.find(library), std::string::npos) << library << " in\n" << linked.out;
  }
}

uint16_t free_port() {
  // Port 0 lets the system choose a free one. The number is read while the listener is open, and
  // the listener is closed so that the worker can bind the port itself.
  auto server = HttpServer::open("127.0.0.1", 0);
  uint16_t port = (*server)->port();
  (*server)->close();
  return port;
}

// The program alone in a folder, as on a server without a desktop: the
// worker, ctl and client run; the modes that show a window say what is missing.
TEST_F(BinaryTest, WithoutTheWindowModuleOnlyTheWindowsFail) {
  fs::path velmor = place("velmor");
  // The precondition of this test: the window module is looked for beside the executable, in this
  // folder.
  ASSERT_FALSE(fs::exists(dir_.path() / "velmor-window.so"));
  fs::path config = dir_.path() / "config.json";
  // Kept in a variable because the client needs the same port for its address further down.
  uint16_t api_port = free_port();
  std::ofstream(config) << "{\"root\": \"" << (dir_.path() / "root").string()
                        << "\", \"bind_host\": \"127.0.0.1\", \"bind_port\": " << api_port
                        << ", \"dashboard_port\": " << free_port() << ", \"limits\": {}}";
  TestProcess worker(velmor, {"worker", "--config", config.string()});
  fs::path log = dir_.path() / "root/data/logs/server.log";
  // The worker starts in the background, so ctl and client have to wait until its log says it is
  // listening.
  ASSERT_TRUE(eventually([&] {
    return read_file(log).value_or("").find("listening on ") != std::string::npos;
  })) << read_file(log).value_or("");

  RunResult listed = run(velmor, "ctl list --config '" + config.string() + "'");
  EXPECT_EQ(listed.code, 0) << listed.err;
  // The client reaches the worker, which refuses a key on its own port.
  setenv("ZUVA_URL", ("http://127.0.0.1:" + std::to_string(api_port)).c_str(), 1);
  setenv("ZUVA_KEY", "zk_none", 1);
  RunResult status = run(velmor, "client status");
  unsetenv("ZUVA_URL");
  unsetenv("ZUVA_KEY");
  EXPECT_EQ(status.err, "forbidden\n");

  const std::string missing =
      "The window module " + (dir_.path() / "velmor-window.so").string() + " is missing";
  for (const char* mode : {"app", "setup /preview"}) {
    RunResult window = run(velmor, mode);
    EXPECT_EQ(window.code, 1) << mode;
    EXPECT_NE(window.err.find("FAILED: " + missing), std::string::npos) << mode << ": " << window.err;
  }
}

TEST_F(BinaryTest, AWindowModuleOfAnotherVersionIsRefused) {
  fs::path velmor = place("velmor");
  // Placed under the name the program looks for, so the module is found and the failure comes from
  // its version, not its absence.
  fs::copy_file(fs::path(VELMOR_FIXTURE_DIR) / "libstale_window_module.so", dir_.path() / "velmor-window.so");
  RunResult app = run(velmor, "app");
  EXPECT_EQ(app.code, 1);
  EXPECT_NE(app.err.find("FAILED: The window module " + (dir_.path() / "velmor-window.so").string() +
                         " belongs to another version of velmor: install velmor again."),
            std::string::npos)
      << app.err;
}

// A stop signal from the parent while a mode still starts (held here in the
// open of its configuration file) reaches the mode's own handler, which ends the
// process with code 0 rather than by the signal.
TEST(StopSignalTest, ASignalDuringStartUpEndsTheModeCleanly) {
  for (const char* mode : {"worker", "watch", "app"}) {
    for (int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(mode) + " " + strsignal(signal_number));
      TempDir dir;
      fs::create_directories(dir.path() / "home");
      fs::create_directories(dir.path() / "run");
      fs::path config = dir.path() / "config.json", output = dir.path() / "output";
      // Opening a FIFO for reading blocks until a writer opens it. None does here, so the mode
      // stays held at that point.
      make_fifo(config);
      // The environment is given in full, with a home and a runtime folder made for this round, so
      // the user's own are not used.
      auto child = ChildProcess::spawn(
          {.program = VELMOR_BINARY,
           .args = {mode, "--config", config.string()},
           .environment =
               std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                  {"HOME", (dir.path() / "home").string()},
                                                  {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}},
           .output_file = output});
      ASSERT_TRUE(child) << child.error();
      // The signal may go out only once the child is blocked in the open. Sent sooner, it could
      // arrive before the handler is in place and end the process by the default action.
      ASSERT_TRUE(waits_in_fifo_open(child->pid()));
      ::kill(child->pid(), signal_number);
      auto status = child->wait(std::chrono::seconds(60));
      ASSERT_TRUE(status);
      // Zero means that no signal ended the process; the exit code is checked separately.
      EXPECT_EQ(status->signal, 0);
      EXPECT_EQ(status->code, 0) << read_file(output).value_or("");
      // mode is a plain character pointer, so the string_view makes this compare the text and not
      // the addresses.
      if (mode == std::string_view("worker")) {
        // Before the worker's state exists the log goes to standard error.
        EXPECT_EQ(read_file(output), std::string("worker stopped by ") +
                                         (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
      }
    }
  }
}

TEST(FileModeTest, NewFilesAndFoldersAreTheOwnersAlone) {
  TempDir dir;
  // Has to run before the two creations, as it concerns new files only. The modes expected are
  // what a mask of 077 leaves: 0666 becomes 0600 for the file and 0777 becomes 0700 for the
  // folder.
  keep_new_files_private();
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(fs::status(dir.path() / "file").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path() / "folder").permissions(), fs::perms::owner_all);
}

}  // namespace
