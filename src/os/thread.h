// Threads that nobody joins: each runs its body to the end and then goes away
// on its own. Any thread may start one.
#pragma once
#include <cstddef>
#include <functional>

#include "base/result.h"

// Starts a detached thread with a stack of stack_bytes (reserved, committed
// only as it is used). The error is the system's message.
Status start_detached_thread(std::function<void()> body, size_t stack_bytes);
