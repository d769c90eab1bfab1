// Appending to a log file in a folder other users may write to (the setup log
// in /tmp): the file is never opened through a link and is made 0600. Any thread.
#pragma once
#include <filesystem>
#include <string_view>

// Appends every byte; false when the file cannot be opened or written.
bool append_to_shared_log(const std::filesystem::path& path, std::string_view bytes);
