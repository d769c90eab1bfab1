// A writer for stored (uncompressed) zip archives, streamed to a file: the
// layout of the frames archive. Entries carry the fixed time 1980-01-01
// 00:00:00 and the Unix mode rw-r--r--; the ZIP64 end records appear only
// when offsets or the entry count need them. One thread per writer.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/util.h"

struct ZipOptions {
  // Writes the ZIP64 end records and offsets even for small archives (tests).
  bool force_zip64 = false;
};

class ZipWriter {
 public:
  static Result<ZipWriter> create(const fs::path& path, ZipOptions options = {});

  // Appends the file's bytes as an entry named `name`, copied in 8 KiB pieces.
  // Files over 4,294,967,295 bytes are refused.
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
  ZipWriter(std::ofstream out, fs::path path, ZipOptions options)
      : out_(std::move(out)), path_(std::move(path)), options_(options) {}
  Status check(const char* step);

  std::ofstream out_;
  fs::path path_;
  ZipOptions options_;
  std::vector<Entry> entries_;
  uint64_t position_ = 0;
};
