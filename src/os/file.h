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
// Appends every byte to the file (created with the mode); false on failure,
// also when the name is a symbolic link (it is never written through), so it
// suits logs in folders other users may write to.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// A regular file opened for reading, positioned at an offset; other programs
// may go on reading, writing or deleting it. Closed when destroyed. A link in
// the last part of the path is never followed, and a FIFO or device is
// refused without waiting on it.
class ReadOnlyFile {
 public:
  // Errors: "{}: {}" with the path and the system's message, or "{}: not a
  // regular file".
  static Result<ReadOnlyFile> open_at(const std::filesystem::path& path, uint64_t offset);
  // Up to `size` bytes from the current position; 0 at the end of the file.
  Result<size_t> read(char* buffer, size_t size);
  // Exactly `size` bytes from the current position; an error when a read
  // fails or the file ends first ("read: the file ends early").
  Status read_exactly(char* buffer, size_t size);
  // The file's size now.
  Result<uint64_t> size() const;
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

// A file this process makes for writing. Creation fails when the name is
// taken by anything, a link included, so the bytes never land elsewhere.
// Closed when destroyed.
class NewFile {
 public:
  static Result<NewFile> create(const std::filesystem::path& path, unsigned mode);
  NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
  // Every byte at the offset; an interrupted write is repeated.
  Status write_at(uint64_t offset, std::string_view bytes);
  // Syncs the file to the disk and closes it.
  Status sync_and_close();

 private:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes every byte at the offset of an existing regular file (never creating
// or truncating it, never through a link in the last part of the path, never
// a FIFO or device) and flushes the file to the disk before returning. An
// interrupted write is repeated; one that takes no bytes fails with
// "failed to write whole buffer".
Status write_at_synced(const std::filesystem::path& path, uint64_t offset, std::string_view bytes);

// The file's bytes from the offset to its end; none when it cannot be opened or
// a read fails (a folder, a vanished /proc entry, a disk fault).
std::optional<std::string> read_file_from(const std::filesystem::path& path, uint64_t offset);
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  return read_file_from(path, 0);
}
// The same for a regular file only: never through a link in the last part of
// the path, never a FIFO or device.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);
// The last `max_bytes` bytes (all of a shorter file) of a regular file, by the
// same rule.
std::optional<std::string> read_regular_file_tail(const std::filesystem::path& path, uint64_t max_bytes);
