// The setup window, part of the window module: the owner picks the address
// name, types the invite code, points at Blender, chooses the render device
// and the keep-awake option, and starts the install, whose progress lines the
// window shows. Every frame is drawn anew from SetupWindowState on the
// window's thread; device detection and the install run on one worker thread
// at a time, which posts one event into a guarded slot and wakes the window.
// The work itself and the progress log are the program's, through the host.
#pragma once
#include "base/result.h"
#include "os/window_abi.h"

// Opens the window ("Velmor Setup", the program's icon, 440 x 640, fixed size)
// and runs it until it is closed. Errors: the toolkit's text when it cannot be opened.
Status show_setup_window(const VelmorSetupWindow& window);
