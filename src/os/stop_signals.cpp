#include "os/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

void exit_on_stop_signal(std::function<void()> action) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal_number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, action = std::move(action)] {
    int received = 0;
    sigwait(&signals, &received);
    action();
    // The other threads may be in the middle of anything: leave without
    // running destructors under their feet.
    _exit(0);
  }).detach();
}
