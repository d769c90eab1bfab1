// The window module, velmor-window.so beside the program: loaded on the first
// call, by the modes that show a window, and kept for the life of the process.
// No other mode loads it, so the program runs where no desktop is installed.
// Any thread.
#pragma once
#include "base/result.h"
#include "os/window_abi.h"

inline constexpr const char* window_module_name = "velmor-window.so";

// The module's table. Errors name the module and what is missing: the
// module itself, a desktop library it needs (with the packages to install),
// or a module of another version.
Result<const VelmorWindowModule*> window_module();
