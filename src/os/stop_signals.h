// Ending a console program cleanly: Ctrl+C, Ctrl+\, a closed terminal or a
// plain kill run one last action and end the process with exit code 0.
#pragma once
#include <functional>

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (threads
// it starts later inherit that) and waits for them on a thread of its own,
// which runs the action and ends the process. Call it once, before other
// threads exist.
void exit_on_stop_signal(std::function<void()> action);
