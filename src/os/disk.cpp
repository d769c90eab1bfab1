/*
 * Asks statvfs about the volume; both block counts are in units of f_frsize, and they are widened
 * before multiplying.
 */
#include "os/disk.h"

#include <sys/statvfs.h>

std::optional<VolumeSpace> volume_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return VolumeSpace{static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
                     static_cast<uint64_t>(info.f_bavail) * info.f_frsize};
}
