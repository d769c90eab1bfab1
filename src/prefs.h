// The owner's settings that the job threads read.
#pragma once

// Whether a queued job may start at that moment (Unix seconds, local hour).
bool in_render_window_at(double unix_seconds);
bool in_render_window();
