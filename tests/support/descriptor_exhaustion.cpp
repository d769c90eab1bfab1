/*
 * Redirects standard error, lowers the soft descriptor limit and opens /dev/null until that fails.
 * The file must be opened before the limit is used up.
 */
#include "support/descriptor_exhaustion.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

DescriptorExhaustion::DescriptorExhaustion(const std::filesystem::path& standard_error_file) {
  int file = ::open(standard_error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  saved_error_ = ::dup(2);
  if (file < 0 || saved_error_ < 0 || ::dup2(file, 2) != 2) throw std::runtime_error("cannot redirect stderr");
  ::close(file);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  previous_soft_ = limit.rlim_cur;
  // Enough room for what is open now; the rest is taken below.
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
  // The first failed open ends the loop, with its -1 not stored.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
}

void DescriptorExhaustion::free() {
  for (int fd : held_) ::close(fd);
  // Clearing the list keeps the destructor from closing the same numbers again after an early
  // call.
  held_.clear();
}

DescriptorExhaustion::~DescriptorExhaustion() {
  free();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = previous_soft_;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::dup2(saved_error_, 2);
  ::close(saved_error_);
}
