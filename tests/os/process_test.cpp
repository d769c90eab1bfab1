/*
 * Starts real children and checks what they inherit, how their end is reported and how a whole
 * process tree is killed. Most children are short shell scripts that write what they see into a
 * file, which the test reads after waiting for them. The tree test uses a fixture program instead
 * and learns the pids of its descendants from files. A ChildProcess holds its child's pid until it
 * is destroyed, and one test depends on just that.
 */
#include "os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/util.h"
#include "support/child_files.h"
#include "support/temp_dir.h"

namespace {

const fs::path fake_worker = fs::path(VELMOR_FIXTURE_DIR) / "fake_worker";

// The script is a single argument after -c, so it reaches sh unsplit. Tests change the returned
// options before they spawn.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

TEST(ProcessTest, ChildGetsOnlyTheEnvironmentFolderOutputAndNicenessAsked) {
  TempDir dir;
  fs::create_directory(dir.path() / "work");
  const fs::path log = dir.path() / "out.log";
  // A line already in the log shows that the child's output is appended and does not replace it.
  ASSERT_TRUE(write_file_atomic(log, "earlier\n"));
  // A descriptor without close-on-exec, as a library might leave one.
  int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  // The copy takes the lowest free number from 50 up, which would stand out in the child's list of
  // descriptors.
  ASSERT_GE(stray, 50);

  SpawnOptions options = shell(
      "read line; echo \"stdin=[$line]\"; echo \"mark=[$MARK] home=[$HOME]\"; echo \"cwd=$(pwd)\";"
      " echo \"nice=$(nice)\"; echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\"; echo oops >&2");
  // HOME is left out so that an inherited one would show. PATH is needed because the script calls
  // ls and tr by name.
  options.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"MARK", "kept"}};
  options.working_folder = dir.path() / "work";
  options.output_file = log;
  options.nice = 5;
  auto child = ChildProcess::spawn(options);
  ::close(stray);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  // Niceness adds to our own and stops at 19: from 0 the child gets 5, from 16 it gets 19 and not
  // 21.
  int expected_nice = std::min(::getpriority(PRIO_PROCESS, 0) + 5, 19);
  // ls lists its own directory descriptor as 3; nothing of ours follows.
  EXPECT_EQ(read_file(log).value_or(""),
            "earlier\nstdin=[]\nmark=[kept] home=[]\ncwd=" + (dir.path() / "work").string() +
                "\nnice=" + std::to_string(expected_nice) + "\nfds=0 1 2 3 \noops\n");
}

// A child that asks on the terminal (sudo) reads our standard input and stays
// in our process group, the terminal's foreground, where it may read.
TEST(ProcessTest, TerminalChildSharesOurInputAndProcessGroup) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  // Four bytes fit into the pipe's buffer, so this returns although nobody reads yet.
  ASSERT_EQ(::write(answer[1], "yes\n", 4), 4);
  ::close(answer[1]);
  // Our real input is kept in this copy while the pipe stands in for it. It is put back right
  // after the spawn, before an assertion can leave the test.
  int our_input = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(answer[0], STDIN_FILENO), STDIN_FILENO);
  ::close(answer[0]);

  // Field 5 of the stat line is the process group. $$ stays the shell's own pid inside the
  // substitution, so cut does not report on itself.
  SpawnOptions options = shell("read line; echo \"$line $(cut -d' ' -f5 /proc/$$/stat)\" > '" + out.string() + "'");
  options.output = ChildOutput::terminal;
  auto child = ChildProcess::spawn(options);
  ::dup2(our_input, STDIN_FILENO);
  ::close(our_input);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(read_file(out).value_or(""), "yes " + std::to_string(::getpgrp()) + "\n");
}

TEST(ProcessTest, ReportsHowAChildEnded) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  // A normal exit leaves signal at 0 and a death by signal leaves code at -1, so the two cannot be
  // mixed up.
  for (const Case& test : {Case{"exit 3", 3, 0}, Case{"kill -9 $$", -1, SIGKILL}}) {
    auto child = ChildProcess::spawn(shell(test.script));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << test.script;
    EXPECT_EQ(status->code, test.code) << test.script;
    EXPECT_EQ(status->signal, test.signal) << test.script;
  }

  // A program that cannot be executed is reported by spawn itself, so there is no child to wait
  // for.
  auto missing = ChildProcess::spawn(SpawnOptions{.program = "/nonexistent/blender"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/blender: No such file or directory");

  auto sleeper = ChildProcess::spawn(shell("sleep 30"));
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_FALSE(sleeper->poll());
  EXPECT_FALSE(sleeper->wait(std::chrono::milliseconds(100)));
  EXPECT_TRUE(process_alive(sleeper->pid()));
  kill_tree(sleeper->pid());
}

TEST(ProcessTest, EndedChildKeepsItsIdUntilReleased) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(shell("exit 0"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_TRUE(child->wait(std::chrono::seconds(20)));
    EXPECT_FALSE(process_alive(pid));
    // The exit has been seen but the process is not yet reaped, so its pid cannot go to a
    // stranger. The end of this block destroys the child and frees it.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // still reserved for kill_tree
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessTest, KillTreeEndsDescendantsThatLeftTheGroup) {
  TempDir dir;
  SpawnOptions options{
      .program = fake_worker,
      .args = {(dir.path() / "worker").string(), "--grandchild", (dir.path() / "same").string(),
               "--detached-grandchild", (dir.path() / "detached").string()}};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // The pids show that the descendants are running; killing sooner could miss ones not yet
  // started.
  std::vector<pid_t> tree = wait_for_pids(dir.path() / "worker", 1);
  for (const char* name : {"same", "detached"}) {
    auto pids = wait_for_pids(dir.path() / name, 1);
    ASSERT_EQ(pids.size(), 1u) << name;
    tree.push_back(pids[0]);
  }
  ASSERT_EQ(tree.size(), 3u);
  for (pid_t pid : tree) ASSERT_TRUE(process_alive(pid)) << pid;

  kill_tree(child->pid());
  for (pid_t pid : tree) {
    EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, std::chrono::seconds(5))) << pid;
  }
  auto status = child->wait(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
