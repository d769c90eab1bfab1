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
  if (::lchown(path.c_str(), ::geteuid(), ::getegid()) != 0) return system_error(path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return system_error(path);
  return {};
}

Status set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return system_error(path);
  return {};
}
