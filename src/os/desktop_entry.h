// Desktop entry files (menu entries, session autostart entries): the quoting
// of an argument on an Exec line and the program an entry starts, after the
// Desktop Entry rules. Text only; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

// One Exec argument: double-quoted, with " ` $ and \ escaped as the quoting
// rule wants, every backslash then escaped again as the string rule wants,
// and % doubled (field codes).
std::string desktop_exec_argument(const std::string& text);
// The program (first argument) of the entry file's Exec line, unquoted; none
// when the file cannot be read or has no Exec line.
std::optional<std::filesystem::path> desktop_entry_program(const std::filesystem::path& entry);
