// Makes every file write of this process past `bytes` fail (EFBIG) while the
// object lives: a real disk-full style failure for the code under test.
#pragma once
#include <cstdint>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t previous_soft_ = 0;
};
