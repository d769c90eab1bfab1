// Size of the volume that holds a path.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

struct VolumeSpace {
  uint64_t total = 0;
  uint64_t available = 0;  // what an unprivileged writer may still use
};

std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);
