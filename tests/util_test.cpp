/*
 * Checks hex encoding, and that replacing a file atomically sets both its new mode and its
 * content.
 */
#include "util.h"

#include <gtest/gtest.h>

#include "os/file.h"
#include "support/temp_dir.h"

TEST(HexTest, EncodesLowercase) { EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff"); }

TEST(AtomicWriteTest, LeftoverTemporaryFileDoesNotLeakItsMode) {
  TempDir temp;
  const fs::path target = temp.path() / "secret.json";
  // The stale file is readable by all; if its mode were kept, the target would end at 0644.
  ASSERT_TRUE(write_file_synced(target.string() + ".tmp", "old", 0644));
  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0600u);
  EXPECT_EQ(read_file(target).value(), "new");
}
