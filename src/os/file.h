// Whole-file writes that must reach the disk, and appends to a log file.
#pragma once
#include <filesystem>
#include <string_view>

#include "result.h"

// Creates or truncates the file with the mode, writes every byte and syncs it.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// Appends every byte to the file (created with the mode); false on failure.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
