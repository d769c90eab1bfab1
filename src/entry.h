// The program's entry: takes --config out of the arguments, works out the
// default configuration path and the executable's name, and runs one mode.
// Runs on the main thread only.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"

struct CommandLine {
  std::vector<std::string> args;  // without the program name and the --config pair
  fs::path config_path;
  std::string executable_stem;  // lower-case file name without its last extension
};

// Removes the first "--config <path>" from args (a trailing --config alone is
// dropped) and fills in the default path beside the executable.
CommandLine parse_command_line(std::vector<std::string> args, const fs::path& executable);

// Runs the mode the command line asks for; returns the process exit code.
int main_entry(std::vector<std::string> args, const fs::path& executable);

extern const char* const usage_text;
