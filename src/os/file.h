// Whole-file writes that must reach the disk, and appends to a log file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

// Creates or truncates the file with the mode, writes every byte and syncs it.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// Appends every byte to the file (created with the mode); false on failure.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// A regular file opened for reading, positioned at an offset; other programs
// may go on reading, writing or deleting it. Closed when destroyed.
class ReadOnlyFile {
 public:
  // Errors: "{}: {}" with the path and the system's message.
  static Result<ReadOnlyFile> open_at(const std::filesystem::path& path, uint64_t offset);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();
  int fd() const { return fd_; }

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes every byte at the offset of an existing file (never creating or
// truncating it) and flushes the file to the disk before returning. An
// interrupted write is repeated; one that takes no bytes fails with
// "failed to write whole buffer".
Status write_at_synced(const std::filesystem::path& path, uint64_t offset, std::string_view bytes);

// The file's bytes from the offset to its end; none when it cannot be opened or
// a read fails (a folder, a vanished /proc entry, a disk fault).
std::optional<std::string> read_file_from(const std::filesystem::path& path, uint64_t offset);
// Exactly `length` bytes of the file from the offset; none when it cannot be
// opened, a read fails or the file ends first.
std::optional<std::string> read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t length);
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  return read_file_from(path, 0);
}
