// The relay client: one thread for the life of the worker that keeps the
// WebSocket link to the relay open, serves the requests that arrive on it
// (assembled here, answered on threads of their own), writes what other
// parts queue with relay_send, and after the link ends records why, waits
// (2 s doubling to 60 s) and connects again. The link is wss; plain ws only
// to a relay on this machine. Wire types stay in client.cpp.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/util.h"

struct RelayClientStatus {
  bool connected = false;
  std::optional<std::string> error;  // why the latest connection or attempt ended, ≤ 120 characters
};

// A copy, taken under the status lock. Any thread.
RelayClientStatus relay_client_status();

// Puts a frame with this header and no body on the current connection's
// queue, waiting while 64 messages wait there. False when there is no
// connection or it ended first; true means queued, not delivered. Any thread
// but the relay client's own.
bool relay_send(const Json& header);

struct RelaySettings {
  std::string url;
  std::string name;
  std::string agent_key;
};

// The passing of time as the client sees it: the monotonic clock of the
// keep-alive, silence and write limits, and the wait between attempts.
// Tests put a clock of their own here.
struct RelayTimekeeper {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::seconds)> wait_between_attempts;  // default: sleeps
};

struct RelayClientOptions {
  RelayTimekeeper time;
  // Trusted beside the system's certificate store (tests: their own CA).
  std::optional<std::filesystem::path> extra_ca_file;
};

class RelayClient {
 public:
  RelayClient(RelaySettings settings, RelayClientOptions options = {});
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Connect, serve, wait, again, until stop(); on the calling thread.
  void run();
  // Ends the current connection or wait soon; run() then returns. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tests only: back to not connected, no error.
void reset_relay_client_status_for_tests();

// The endless loop of the worker's relay thread.
[[noreturn]] void relay_run(std::string url, std::string name, std::string agent_key);
// Starts relay_run on a thread of its own when config.json has a relay object.
void start_relay_client_if_configured(const Json& config);
