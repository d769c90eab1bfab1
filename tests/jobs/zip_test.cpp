/*
 * Builds small archives with ZipWriter in a temporary folder and has Python's zipfile module judge
 * them, so the writer is not checked by code of its own. The reading test adds sources from a
 * frames folder beside the archive, calls finish(), and only then compares the listing as one
 * text. The error tests look at the results of create and add_file for bad paths.
 */
#include "jobs/zip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace {

// Lists the archive with Python's own zip reader: name, size, date, mode and a
// CRC check of every entry, one entry per line.
std::string read_with_python(const fs::path& archive) {
  // The second argument is the frames folder beside the archive; each entry prints True only if
  // its bytes equal the source file there. Errors are merged into the output, so a Python failure
  // shows up in the compared text.
  std::string command =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.file_size, i.compress_type, i.date_time[:3], oct(i.external_attr >> 16), z.read(i) == open(sys.argv[2] + \"/\" + i.filename, \"rb\").read())\n"
      "' " +
      archive.string() + " " + (archive.parent_path() / "frames").string() + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class ZipWriterTest : public ::testing::TestWithParam<bool> {};

TEST_P(ZipWriterTest, ArchiveReadsBackWithAnIndependentReader) {
  TempDir dir;
  fs::create_directories(dir.path() / "frames");
  write_bytes(dir.path() / "frames" / "f_000001.png", "first frame");
  write_bytes(dir.path() / "frames" / "f_000002.png", std::string(20000, 'x'));  // several 8 KiB pieces
  // An empty source must still give an entry, of size 0.
  write_bytes(dir.path() / "frames" / "f_000003.png", "");
  fs::path archive = dir.path() / "frames.zip";

  auto writer = ZipWriter::create(archive, {.force_zip64 = GetParam()});
  ASSERT_TRUE(writer.ok());
  for (const char* name : {"f_000001.png", "f_000002.png", "f_000003.png"}) {
    ASSERT_TRUE(writer->add_file(name, dir.path() / "frames" / name).ok());
  }
  ASSERT_TRUE(writer->finish().ok());

  // Compression type 0 means stored, and 11 is the length of "first frame". The text is the same
  // with and without forced zip64.
  EXPECT_EQ(read_with_python(archive),
            "f_000001.png 11 0 (1980, 1, 1) 0o100644 True\n"
            "f_000002.png 20000 0 (1980, 1, 1) 0o100644 True\n"
            "f_000003.png 0 0 (1980, 1, 1) 0o100644 True\n");
}

INSTANTIATE_TEST_SUITE_P(PlainAndZip64, ZipWriterTest, ::testing::Bool());

TEST(ZipWriterErrorsTest, MissingSourceFails) {
  TempDir dir;
  auto writer = ZipWriter::create(dir.path() / "a.zip");
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(writer->add_file("f_000001.png", dir.path() / "missing.png").ok());
}

// A name listed as a regular file may be a link by the time it is opened.
TEST(ZipWriterErrorsTest, LinksAreNeitherReadNorWrittenThrough) {
  TempDir dir;
  write_bytes(dir.path() / "target", "secret");
  fs::create_symlink(dir.path() / "target", dir.path() / "link.png");
  fs::create_symlink(dir.path() / "target", dir.path() / "taken.zip");
  EXPECT_FALSE(ZipWriter::create(dir.path() / "taken.zip").ok());
  auto writer = ZipWriter::create(dir.path() / "a.zip");
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(writer->add_file("f_000001.png", dir.path() / "link.png").ok());
  EXPECT_FALSE(writer->add_file("f_000002.png", dir.path()).ok());  // a folder
  // Two refused entries must not keep the archive from being finished.
  ASSERT_TRUE(writer->finish().ok());
  std::ifstream in(dir.path() / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

}  // namespace
