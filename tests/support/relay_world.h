// A worker state whose configuration names a test relay, and the relay
// client running against it on a thread of its own, with a clock the test
// moves and waits between attempts that are recorded instead of slept.
// One per test; stops and joins the client when destroyed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/client.h"
#include "runtime/app.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

class RelayWorld {
 public:
  static constexpr const char* name = "studio";
  // The agent key is reserved at the relay unless `reserve_key` is false.
  explicit RelayWorld(TestRelay& relay, bool reserve_key = true, const Json& extra_config = Json::object());
  ~RelayWorld();

  const fs::path& root() const { return dir_.path(); }
  std::string agent_key() const { return agent_key_; }
  // Starts the client with this relay url (the test relay's unless given).
  void start(const std::string& url = "", std::optional<fs::path> ca_file = std::nullopt);
  void stop();
  // Moves the client's clock forward.
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  // While held, a wait between attempts lasts until release (or stop).
  void hold_attempts(bool held);
  // The waits between attempts asked for so far, in seconds.
  std::vector<int> waits() const;
  std::string server_log() const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_status(const std::function<bool(const RelayClientStatus&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TestRelay& relay_;
  TempDir dir_;
  std::string agent_key_;
  std::atomic<int64_t> offset_{0};
  mutable std::mutex waits_lock_;
  std::vector<int> waits_;
  std::condition_variable released_;
  bool held_ = false;
  std::unique_ptr<RelayClient> client_;
  std::thread thread_;
};
