// What this test process holds right now, for tests that prove a bound:
// its threads and the bytes its heap has handed out and not taken back.
#pragma once
#include <cstddef>

size_t thread_count();
// Live heap bytes: AddressSanitizer's own count when it is in the build (its
// quarantine of freed blocks not included), else the C library's.
size_t live_heap_bytes();
