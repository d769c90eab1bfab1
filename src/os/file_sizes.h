// Sizes and stamps of many files of one folder, asked relative to the open
// folder so that the path is walked once, not once per file. Any thread.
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

// What tells one version of a file (or folder) from the next: replacing it
// changes the inode, writing to it the size or the times. The kernel stamps
// times from a clock that moves in ticks, so two changes within one tick may
// share them; `changed` lets a caller tell whether that can still happen.
struct FileStamp {
  int64_t modified_ns = 0;  // Unix time of the last change of the bytes
  int64_t changed_ns = 0;   // of the last change of the bytes or the file's details
  uint64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// One entry per name, in order: the stamp of what the name leads to (links
// followed), or none when it cannot be asked.
std::vector<std::optional<FileStamp>> file_stamps_in(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& names);
