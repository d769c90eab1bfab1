#include "setup/runner.h"

#include <gtest/gtest.h>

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SetupRunnerTest, InvalidUtf8ArrivesReplaced) {
  auto result = run_with_timeout("/usr/bin/printf", {"a\\377b"}, std::chrono::seconds(20), ExitCheck::demand_zero);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "a\xEF\xBF\xBD" "b");
}
