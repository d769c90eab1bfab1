// A writer for stored (uncompressed) zip archives, streamed to a file: the
// layout of the frames archive. Entries carry the fixed time 1980-01-01
// 00:00:00 and the Unix mode rw-r--r--; the ZIP64 end records appear only
// when offsets or the entry count need them. The archive is made as a new
// file and takes regular files only: no link is followed, neither for the
// archive nor for an entry, so no bytes from elsewhere come in or go out.
// One thread per writer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/util.h"
#include "os/file.h"

struct ZipOptions {
  // Writes the ZIP64 end records and offsets even for small archives (tests).
  bool force_zip64 = false;
};

class ZipWriter {
 public:
  // Fails when anything, a link included, already has the name.
  static Result<ZipWriter> create(const fs::path& path, ZipOptions options = {});

  // Appends the file's bytes as an entry named `name`, copied in 8 KiB pieces.
  // Files over 4,294,967,295 bytes are refused, and so is anything but a
  // regular file (a link to one included).
  Status add_file(const std::string& name, const fs::path& source);
  // Writes the central directory and end records and closes the file.
  Status finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
  };
  ZipWriter(NewFile out, fs::path path, ZipOptions options)
      : out_(std::move(out)), path_(std::move(path)), options_(options) {}

  NewFile out_;
  fs::path path_;
  ZipOptions options_;
  std::vector<Entry> entries_;
  uint64_t position_ = 0;
};
