#include "os/stop_signals.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <thread>

sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal_number);
  return signals;
}

namespace {
std::string signal_name(int signal_number) {
  const char* abbreviation = sigabbrev_np(signal_number);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal_number);
}
}  // namespace

void exit_on_stop_signal(std::function<void(const std::string& signal)> action) {
  sigset_t signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, action = std::move(action)] {
    int received = 0;
    sigwait(&signals, &received);
    action(signal_name(received));
    // The other threads may be in the middle of anything: leave without
    // running destructors under their feet.
    _exit(0);
  }).detach();
}
