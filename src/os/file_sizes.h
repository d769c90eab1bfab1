// Sizes of many files of one folder, asked relative to the open folder so
// that the path is walked once, not once per file. Any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One entry per name, in order: the size in bytes, or none when that file
// (or the folder) cannot be asked. Links count as themselves.
std::vector<std::optional<uint64_t>> file_sizes_in(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names);
