// Opening files for the frames archive and its download (regular files only)
// and appending to logs, on real files, links and a FIFO.
#include "os/file.h"

#include <gtest/gtest.h>

#include "os/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

TEST(RegularFileTest, LinksFoldersAndFifosAreNeverOpenedForReading) {
  TempDir dir;
  fs::path target = dir.path() / "target", link = dir.path() / "link", fifo = dir.path() / "fifo";
  write_bytes(target, "secret");
  fs::create_symlink(target, link);
  // Waited for to its end: otherwise the opens below could run before the FIFO exists and fail
  // only because the name is missing.
  auto made = ChildProcess::spawn({.program = "mkfifo", .args = {fifo.string()}});
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->wait()->code, 0);

  EXPECT_EQ(read_regular_file(target), "secret");
  // Starting at offset 2 of six bytes leaves four, "cret". The read after that gives 0, the end of
  // the file, as a success and not as an error.
  auto opened = ReadOnlyFile::open_at(target, 2);
  ASSERT_TRUE(opened.ok());
  char bytes[16];
  EXPECT_EQ(opened->read(bytes, sizeof bytes).value(), 4u);
  EXPECT_EQ(std::string(bytes, 4), "cret");
  EXPECT_EQ(opened->read(bytes, sizeof bytes).value(), 0u);

  // A FIFO would block an ordinary open until a writer comes.
  for (const fs::path& path : {link, dir.path(), fifo}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(ReadOnlyFile::open_at(path, 0).ok());
    EXPECT_FALSE(read_regular_file(path));
  }
}

TEST(RegularFileTest, NewFileNeverReplacesNorWritesThroughAnEntry) {
  TempDir dir;
  fs::path target = dir.path() / "target";
  write_bytes(target, "secret");
  fs::create_symlink(target, dir.path() / "link");
  // Both names are taken, one by a link and one by the file itself, so creation has to fail and
  // the bytes behind them stay as they were.
  EXPECT_FALSE(NewFile::create(dir.path() / "link", 0600).ok());
  EXPECT_FALSE(NewFile::create(target, 0600).ok());
  EXPECT_EQ(read_file(target), "secret");

  auto made = NewFile::create(dir.path() / "new", 0600);
  ASSERT_TRUE(made.ok());
  // The later half goes first and leaves a gap at bytes 0 to 2 that the next write fills, so each
  // write must land at its own offset, not at the current end.
  ASSERT_TRUE(made->write_at(3, "def").ok());
  ASSERT_TRUE(made->write_at(0, "abc").ok());
  ASSERT_TRUE(made->sync_and_close().ok());
  EXPECT_EQ(read_file(dir.path() / "new"), "abcdef");
}

TEST(AppendToFileTest, LinkAtTheLogNameIsNeverWrittenThrough) {
  TempDir dir;
  fs::path log = dir.path() / "server.log", target = dir.path() / "target";
  ASSERT_TRUE(append_to_file(log, "one\n", 0600));
  ASSERT_TRUE(append_to_file(log, "two\n", 0600));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A dangling link must not create its target either.
  write_bytes(target, "kept");
  for (const fs::path& pointed : {target, dir.path() / "missing"}) {
    SCOPED_TRACE(pointed.string());
    // The name is freed for the link. In the second round this removes the first link itself, not
    // the file it points to.
    fs::remove(log);
    fs::create_symlink(pointed, log);
    EXPECT_FALSE(append_to_file(log, "line\n", 0600));
  }
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
