// The other processes of this machine, seen through /proc: the list with
// executable names and owners, command lines, and suspension by signals.
// Stateless; any thread may call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ProcessEntry {
  uint32_t pid = 0;
  std::string name;  // the executable's file name, such as "blender"
  uint32_t uid = 0;  // the owner
};

// Every process, by ascending id; empty when the folder cannot be listed.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& proc_root);
// The arguments joined by single blanks; empty when they cannot be read.
std::string process_command_line(const std::filesystem::path& proc_root, uint32_t pid);
uint32_t current_user_id();

// SIGSTOP and SIGCONT; false when the signal could not be sent.
bool suspend_process(uint32_t pid);
bool resume_process(uint32_t pid);
