/*
 * Lowers only the soft file size limit, which the destructor can raise again because the hard
 * limit is untouched.
 */
#include "support/file_size_limit.h"

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit");
  previous_soft_ = limit.rlim_cur;
  // By default SIGXFSZ would kill the process before the code under test could see the error.
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_soft_;
  setrlimit(RLIMIT_FSIZE, &limit);
}
