// Child processes and the running process itself.
#pragma once
#include <filesystem>

// Path of the running executable; empty when it cannot be read.
std::filesystem::path current_executable_path();
