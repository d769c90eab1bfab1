/*
 * Connects a service process to systemd: environment variables tell whether it was started as a
 * service, reports go out through sd_notify, and stop signals become readable on a descriptor.
 * StopSignal::open blocks the signals, then makes a signalfd for the same set. Each successful
 * wait reads one signal from it.
 */
#include "os/service.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/stop_signals.h"

bool started_by_service_manager() {
  return std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
}

bool notify_service_manager(const std::string& report) {
  // libsystemd is loaded by the service alone: linked with the program, it
  // and its half-dozen libraries would load with every command.
  static const auto notify = []() -> decltype(&sd_notify) {
    // Looked up once; after a failed load the pointer stays null and every report returns false.
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return library ? reinterpret_cast<decltype(&sd_notify)>(dlsym(library, "sd_notify")) : nullptr;
  }();
  // The 0 keeps NOTIFY_SOCKET in the environment for later reports.
  return notify && notify(0, report.c_str()) >= 0;
}

Result<StopSignal> StopSignal::open() {
  sigset_t stop = stop_signal_set();
  // Blocked first, since an unblocked stop signal would take its usual action instead of staying
  // pending for the descriptor. The error number is returned, not put in errno.
  if (int error = pthread_sigmask(SIG_BLOCK, &stop, nullptr); error != 0) {
    return fail(std::string("stop signal: ") + std::strerror(error));
  }
  int fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (fd < 0) return fail(std::string("stop signal: ") + std::strerror(errno));
  return StopSignal(fd);
}

StopSignal::StopSignal(StopSignal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StopSignal::~StopSignal() {
  // The signals stay blocked: a late second stop request must stay harmless.
  if (fd_ >= 0) ::close(fd_);
}

bool StopSignal::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms and the wait does not end early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd request{fd_, POLLIN, 0};
    int ready = ::poll(&request, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) {
      signalfd_siginfo info;
      return ::read(fd_, &info, sizeof info) == sizeof info;
    }
    if (ready == 0 || errno != EINTR) return false;
  }
}
