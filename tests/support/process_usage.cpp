/*
 * Reads the process's thread count and live heap size from the system's own accounting.
 */
#include "support/process_usage.h"

#include <malloc.h>

#include <filesystem>

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

size_t live_heap_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  // Blocks served by mmap are counted apart from the arenas, so both are added.
  return info.uordblks + info.hblkhd;
#endif
}
