// GTK for the window module's few dialogs (file chooser, message box):
// started once, on the first call, in the thread that shows the dialogs.
#pragma once

// Whether GTK runs (false without a display).
bool gtk_started();
// Lets GTK finish what a closed dialog left queued, so it vanishes at once.
void finish_gtk_events();
