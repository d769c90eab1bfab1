/*
 * Takes a non-blocking flock on a file named after the instance and keeps its open descriptor as
 * the lock; closing the descriptor gives it up.
 */
#include "os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

Result<std::optional<InstanceLock>> InstanceLock::acquire(std::string_view name,
                                                          const std::filesystem::path& fallback_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error_code;
  bool usable = runtime && *runtime && std::filesystem::is_directory(runtime, error_code);
  std::filesystem::path folder = usable ? std::filesystem::path(runtime) : fallback_folder;
  std::filesystem::path path = folder / (std::string(name) + ".lock");
  // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to programs this process
  // starts. O_NOFOLLOW refuses a symbolic link in the file's place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
  // Saved first, because close() may overwrite errno.
  int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
  return fail(path.string() + ": " + std::strerror(error));
}

InstanceLock::~InstanceLock() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}
