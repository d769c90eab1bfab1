/*
 * Thin wrappers over the system calls for owner and permission bits, which turn a failure into the
 * path and the system's message.
 */
#include "os/file_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void keep_new_files_private() { ::umask(077); }

namespace {
Error system_error(const std::filesystem::path& path) { return fail(path.string() + ": " + std::strerror(errno)); }
}  // namespace

Status restrict_to_owner(const std::filesystem::path& path, unsigned mode) {
  // The owner is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits.
  if (::lchown(path.c_str(), ::geteuid(), ::getegid()) != 0) return system_error(path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return system_error(path);
  return {};
}

Status set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return system_error(path);
  return {};
}

Status set_owner(const std::filesystem::path& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return system_error(path);
  return {};
}

// A missing file fails with ENOENT instead, so it does not count as denied.
bool read_denied(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) != 0 && errno == EACCES; }
