/*
 * Reads the descriptor limits and lifts the soft one, which needs no privilege up to the hard
 * limit: 1024 of 4096 becomes 4096.
 */
#include "os/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

Status raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(std::string("cannot raise the open file limit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(std::string("cannot raise the open file limit: ") + std::strerror(errno));
  return {};
}
