// The signed-in user's own folders, after the XDG base-directory rules.
#pragma once
#include <filesystem>
#include <optional>

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none
// when neither is set.
std::optional<std::filesystem::path> user_data_folder();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> user_config_folder();
