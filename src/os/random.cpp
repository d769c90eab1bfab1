/*
 * Fills a caller's buffer from getrandom, looping because one call may deliver fewer bytes than
 * asked.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

Status fill_random(void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  while (filled < count) {
    ssize_t got = getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    // If 256 of 300 bytes arrive, the next call asks for 44 at offset 256.
    filled += static_cast<size_t>(got);
  }
  return {};
}
