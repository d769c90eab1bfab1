// Files compiled into the executable: the Blender scripts (scripts/) and the
// dashboard assets (assets/), looked up by base name. Thread-safe, read-only.
#pragma once
#include <optional>
#include <string_view>

std::optional<std::string_view> embedded_file(std::string_view name);
