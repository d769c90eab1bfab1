// Finding the processes that run one particular program file, so that setup
// ends exactly its own programs and never another of the same name.
// Stateless; any thread may call it.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <vector>

// Processes whose executable is exactly this file (by /proc/<pid>/exe, a file
// deleted since it started included), this process excepted.
std::vector<pid_t> processes_running_program(const std::filesystem::path& executable);
