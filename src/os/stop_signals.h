// Ending a program cleanly on a stop signal: Ctrl+C, Ctrl+\, a closed
// terminal or a plain kill (SIGINT, SIGQUIT, SIGHUP, SIGTERM). A signal that
// some thread leaves unblocked may be delivered to that thread and end the
// process by its default action, so a mode that handles them blocks them
// first thing, before any thread exists; every later thread inherits that.
#pragma once
#include <signal.h>

#include <functional>
#include <string>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT.
sigset_t stop_signal_set();

// Blocks the stop signals in the calling thread and waits for them on a
// thread of its own, which runs the action with the signal's name ("SIGTERM")
// and ends the process with code 0. Call it once, before other threads exist.
void exit_on_stop_signal(std::function<void(const std::string& signal)> action);
