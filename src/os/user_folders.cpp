/*
 * Picks the user's data and config folders from environment variables, without checking that they
 * exist.
 */
#include "os/user_folders.h"

#include <cstdlib>
#include <string>

namespace {
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* under_home) {
  // A relative or empty value is passed over, and HOME is tried instead.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / under_home;
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
