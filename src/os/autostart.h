// Programs started with the user's session: XDG autostart entries
// (<config folder>/autostart/<name>.desktop).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// Where the entry of that name lives in a user's home folder, by default.
std::filesystem::path autostart_entry_in_home(const std::filesystem::path& home, std::string_view name);
// Where the entry of that name lives; none without a user folder.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view name);
// Whether an entry of that name exists, whatever it holds.
bool autostart_entry_exists(std::string_view name);
// Writes the entry whole. `command` is an Exec line, already quoted.
Status write_autostart_entry(std::string_view name, std::string_view title, std::string_view command);
// Removes the entry; an error also when there was none.
Status remove_autostart_entry(std::string_view name);
