// One working instance per user session: an exclusive advisory lock on a
// file in $XDG_RUNTIME_DIR (the fallback folder when that is not a folder). The
// lock lasts while the InstanceLock lives, or until the process ends.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

class InstanceLock {
 public:
  // The lock, nullopt when another process holds it, or the system's error.
  static Result<std::optional<InstanceLock>> acquire(std::string_view name,
                                                     const std::filesystem::path& fallback_folder);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
