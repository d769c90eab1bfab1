#include "os/shared_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool append_to_shared_log(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: someone else's link at this name must not redirect a root's write.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ::close(fd) == 0 && ok;
}
