// The tests' own temporary folders (test CAs, server keys, worker roots) are
// removed by the run that made them, also when a test fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/job_api_world.h"
#include "support/temp_dir.h"

namespace {

// Run only by the test below, in a child process: fails after making every
// kind of test folder.
TEST(TestFoldersTest, DISABLED_FailingRunWithEveryKindOfFolder) {
  JobApiWorld world;
  TempDir own;
  ADD_FAILURE() << "failing on purpose";
}

TEST(TestFoldersTest, FailingRunLeavesNoFolderBehind) {
  TempDir temporary;  // the child's temporary area
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string command = "TMPDIR='" + temporary.path().string() + "' '" + self.string() +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=TestFoldersTest.DISABLED_FailingRunWithEveryKindOfFolder"
                              " >'" +
                              (temporary.path().string() + ".out") + "' 2>&1";
  const int status = std::system(command.c_str());
  std::error_code ignored;
  fs::remove(temporary.path().string() + ".out", ignored);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // the child ran its test, and it failed
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary.path())) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
