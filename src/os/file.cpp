/*
 * Reads, writes and appends files through raw descriptors, repeating calls that a signal
 * interrupts and carrying on after partial ones. ReadOnlyFile and NewFile each own one descriptor,
 * with -1 meaning none, and close it when destroyed. The regular-file readers go through
 * ReadOnlyFile::open_at, which shares open_regular with write_at_synced; read_file_from uses a
 * stream instead and takes other kinds of file. Errors are built from errno, so they have to be
 * made before any further system call, close included.
 */
#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace {
// write may take fewer bytes than offered, so the loop goes on from where it stopped. Empty input
// succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

Error io_error(const std::filesystem::path& path) {
  return fail(path.string() + ": " + std::strerror(errno));
}

// Opens a regular file only: O_NOFOLLOW refuses a link in the last part of
// the path, and O_NONBLOCK keeps the open of a FIFO from waiting for its
// other end (reads and writes of a regular file are not affected by it).
Result<int> open_regular(const std::filesystem::path& path, int access) {
  int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return io_error(path);
  struct stat info;
  std::optional<Error> error;
  // Checks the open descriptor, not the path, so the answer holds for the very file that was
  // opened even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    error = io_error(path);
  } else if (!S_ISREG(info.st_mode)) {
    error = fail(path.string() + ": not a regular file");
  }
  if (!error) return fd;
  ::close(fd);
  return std::move(*error);
}

// Reads from the current position, not from the start; read_regular_file_tail relies on this after
// its seek.
std::optional<std::string> read_to_end(ReadOnlyFile& file) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto got = file.read(buffer, sizeof buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}
}  // namespace

// Success is reported only after fsync and close have both succeeded. A failure can leave the file
// truncated or partly written, so callers that need the old content write to another name and
// rename.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return io_error(path);
  // The mode given to open applies only to a new file; a leftover file keeps
  // its own, which the rename would then carry over to the target.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    Error error = io_error(path);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return io_error(path);
  return {};
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // O_NOFOLLOW: a link put at a log's name must not redirect the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  // close comes first in the condition so that it runs even when the write failed.
  return ::close(fd) == 0 && ok;
}

Result<ReadOnlyFile> ReadOnlyFile::open_at(const std::filesystem::path& path, uint64_t offset) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::move(fd).take_error();
  // Takes ownership before the seek, so the error return below closes the descriptor.
  ReadOnlyFile file(*fd);
  // off_t is signed: a larger offset would turn negative in the cast, so it is refused first.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(*fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(path.string() + ": cannot seek to " + std::to_string(offset));
  }
  return file;
}

// May return fewer bytes than asked before the end of the file; only 0 means the end, provided
// size is not 0.
Result<size_t> ReadOnlyFile::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
  }
}

// On an error the buffer may already hold part of the bytes and the position has moved. A size of
// 0 succeeds without reading.
Status ReadOnlyFile::read_exactly(char* buffer, size_t size) {
  for (size_t done = 0; done < size;) {
    auto got = read(buffer + done, size - done);
    if (!got) return std::move(got).take_error();
    if (*got == 0) return fail("read: the file ends early");
    done += *got;
  }
  return {};
}

Result<uint64_t> ReadOnlyFile::size() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return fail(std::string("stat: ") + std::strerror(errno));
  return static_cast<uint64_t>(info.st_size);
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this check, assigning an object to itself would close its descriptor and then keep the
  // dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// O_EXCL makes the check for a taken name and the creation one step. The umask still narrows the
// mode, as no fchmod follows.
Result<NewFile> NewFile::create(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return io_error(path);
  return NewFile(fd, path);
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Closes without syncing and leaves the file in place; only sync_and_close reports whether the
// bytes reached the disk.
NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pwrite takes its own offset and leaves the file position alone, so pieces can be written in any
// order.
Status NewFile::write_at(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return fail(path_.string() + ": closed");
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n =
        ::pwrite(fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? fail(path_.string() + ": failed to write whole buffer") : io_error(path_);
    written += static_cast<size_t>(n);
  }
  return {};
}

Status NewFile::sync_and_close() {
  if (fd_ < 0) return fail(path_.string() + ": closed");
  // Given up before anything can fail, so the destructor never closes it a second time and later
  // writes report "closed".
  int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    Error error = io_error(path_);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return io_error(path_);
  return {};
}

Status write_at_synced(const std::filesystem::path& path, uint64_t offset, std::string_view bytes) {
  auto opened = open_regular(path, O_WRONLY);
  if (!opened) return std::move(opened).take_error();
  int fd = *opened;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error = n == 0 ? fail("failed to write whole buffer") : io_error(path);
      ::close(fd);
      return error;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error error = io_error(path);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return io_error(path);
  return {};
}

std::optional<std::string> read_file_from(const std::filesystem::path& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  // read() turns a failing read into badbit, where a streambuf iterator would throw.
  std::string bytes;
  char buffer[65536];
  // The last, short chunk sets the fail state although it delivered bytes, so gcount decides too.
  // With 70000 bytes the loop appends 65536, then 4464, then stops at 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open_at(path, 0);
  if (!file) return std::nullopt;
  return read_to_end(*file);
}

std::optional<std::string> read_regular_file_tail(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = ReadOnlyFile::open_at(path, 0);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  // With a size of 1000 and max_bytes of 300 this seeks to 700. A file no longer than max_bytes is
  // read from 0, where open_at left it.
  if (*size > max_bytes && ::lseek(file->fd(), static_cast<off_t>(*size - max_bytes), SEEK_SET) < 0) {
    return std::nullopt;
  }
  return read_to_end(*file);
}

