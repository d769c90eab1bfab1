/*
 * Checks run_with_timeout with real child programs and setup_log in a real temporary folder,
 * comparing exact texts. A run gives either its output or an error string, and the ExitCheck
 * decides whether a nonzero exit is an error. The log goes both to a file and to a list in memory.
 */
#include "setup/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "os/file.h"
#include "support/temp_dir.h"

TEST(SetupRunnerTest, DemandedZeroFailsWithNameCodeAndTrimmedOutput) {
  auto result = run_with_timeout("/bin/sh", {"-c", "echo ' out'; echo 'err ' >&2; exit 1"}, std::chrono::seconds(20),
                                 ExitCheck::demand_zero);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "sh failed (1): out\nerr");
  auto ignored = run_with_timeout("/bin/sh", {"-c", "echo out; echo err >&2; exit 1"}, std::chrono::seconds(20),
                                  ExitCheck::ignore);
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(*ignored, "out\nerr\n");
}

TEST(SetupRunnerTest, StartFailureAndTimeOut) {
  auto missing = run_with_timeout("/nonexistent/prog", {}, std::chrono::seconds(5), ExitCheck::ignore);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/prog: No such file or directory");
  auto start = std::chrono::steady_clock::now();
  auto slow = run_with_timeout("/bin/sleep", {"30"}, std::chrono::seconds(1), ExitCheck::ignore);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "/bin/sleep timed out");
  // Far below the 30 seconds asked of sleep, so the call cannot have waited for the child to
  // finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SetupRunnerTest, InvalidUtf8ArrivesReplaced) {
  // printf turns the octal escape into the byte 0xFF, which UTF-8 never contains, so it comes back
  // as U+FFFD, the bytes EF BF BD.
  auto result = run_with_timeout("/usr/bin/printf", {"a\\377b"}, std::chrono::seconds(20), ExitCheck::demand_zero);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "a\xEF\xBF\xBD" "b");
}

TEST(SetupLogTest, AppendsTimedLinesAndNeverWritesThroughALink) {
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  ProgressLog log;
  setup_log(log, "first");
  setup_log(log, "second");
  auto text = read_file(tmp.path() / "VelmorSetup.log");
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 2 * 9 + 13u);  // "HH:MM:SS first\nHH:MM:SS second\n"
  EXPECT_EQ(text->substr(8, 7), " first\n");
  // The first line fills bytes 0 to 14, so the second line's time ends at 15 + 8 = 23.
  EXPECT_EQ(text->substr(23), " second\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "second"}));
  std::filesystem::remove(tmp.path() / "VelmorSetup.log");
  std::ofstream(tmp.path() / "target") << "keep";
  std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "VelmorSetup.log");
  setup_log(log, "third");
  unsetenv("TMPDIR");
  EXPECT_EQ(read_file(tmp.path() / "target"), "keep");
  EXPECT_EQ(log.lines().size(), 3u);
}
