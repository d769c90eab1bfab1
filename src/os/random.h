// The kernel's cryptographic random generator.
#pragma once
#include <cstddef>

#include "base/result.h"

// Fills the buffer completely or reports the kernel's error.
Status fill_random(void* buffer, size_t count);
