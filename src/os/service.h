// The service manager (systemd) as the service mode sees it: whether it started
// this process, status reports to it, and its stop request (SIGTERM; any of
// the stop signals when run from a terminal). Single-threaded use by the
// service mode.
#pragma once
#include <chrono>
#include <string>

#include "base/result.h"

// Whether this process runs as a service of the manager (it sets INVOCATION_ID
// or NOTIFY_SOCKET for the processes it starts).
bool started_by_service_manager();

// Sends one status report ("READY=1", "STOPPING=1", "STATUS=..." lines).
// False when it could not be sent; nothing happens without a manager socket.
bool notify_service_manager(const std::string& report);

// The stop request. Opening it blocks the stop signals in the calling thread,
// so it must be opened before any other thread starts (threads inherit the
// mask); from then on those signals only ever arrive here.
class StopSignal {
 public:
  static Result<StopSignal> open();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&&) = delete;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  // Waits up to the time-out; true when a stop request arrived.
  bool wait(std::chrono::milliseconds timeout);

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd_ = -1;
};
