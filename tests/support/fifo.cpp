#include "support/fifo.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

bool waits_in_fifo_open(pid_t process, std::chrono::milliseconds timeout) {
  // Such a thread sleeps in the kernel's wait_for_partner; opening the other
  // end to find out would let it go.
  const std::filesystem::path tasks = "/proc/" + std::to_string(process) + "/task";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
      std::string waiting;
      std::ifstream(it->path() / "wchan") >> waiting;
      if (waiting == "wait_for_partner") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
