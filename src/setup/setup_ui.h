// The program's side of the setup window, which the window module draws: the
// options the form starts from, the device detection, the install with the
// owner's choices and the progress log, handed to the module as its host.
// Runs on the main thread; the host's functions on the window's worker threads.
#pragma once
#include "base/result.h"
#include "setup/options.h"

// Opens the window ("Velmor Setup") and runs it until it is closed. Errors:
// the window module's when it cannot be loaded, the toolkit's text when the
// window cannot be opened.
Status run_setup_window(SetupOptions options, bool preview);
