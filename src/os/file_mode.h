// Permission bits of the files and folders this process creates.
#pragma once
#include <cstdint>
#include <filesystem>

#include "base/result.h"

// From now on new files and folders are open to their owner only (umask 077),
// whatever mode their creator asks for. Affects the whole process.
void keep_new_files_private();

// Makes the file or folder this process's own (owner and group) with exactly
// these permission bits; the system's message on failure.
Status restrict_to_owner(const std::filesystem::path& path, unsigned mode);
// Whether the file exists and this process may not read it.
bool read_denied(const std::filesystem::path& path);
// Gives the file or folder (a link itself, never what it points to) to this user and group.
Status set_owner(const std::filesystem::path& path, uint32_t uid, uint32_t gid);
// Sets exactly these permission bits (for files others must read, past the umask).
Status set_mode(const std::filesystem::path& path, unsigned mode);
