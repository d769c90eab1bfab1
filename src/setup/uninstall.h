// The uninstaller: stops and removes the unit, ends the programs that run from
// the program folder (by their path), removes the menu entry, the desktop
// app's autostart entries that start this program, the uninstall entry, the
// sleep drop-in and the files setup wrote, and with /purge the data folder and
// the service's account. It never removes the root, a home folder or a
// system folder. One thread.
#pragma once
#include "setup/options.h"
#include "setup/runner.h"

Status run_uninstall(const SetupOptions& options, ProgressLog& log);
