/*
 * Installs a worker state that points at a test relay and runs a RelayClient against it on its own
 * thread. The client gets its time and its pauses from lambdas that read this object's offset,
 * lock and hold flag, so the object must outlive the thread; stop, also called by the destructor,
 * joins it. The wait_for functions poll the log or the client status through the relay's
 * wait_until.
 */
#include "support/relay_world.h"

#include "jobs/prefs.h"
#include "os/file.h"

RelayWorld::RelayWorld(TestRelay& relay, bool reserve_key, const Json& extra_config)
    : relay_(relay), agent_key_("agent-" + random_token()) {
  Json config = {{"root", dir_.path().string()},
                 {"limits", Json::object()},
                 {"relay", {{"url", relay.url()}, {"name", name}, {"agent_key", agent_key_}}}};
  // Replaces whole top-level entries: a "relay" entry given here drops the url, name and key set
  // above.
  for (const auto& [key, value] : extra_config.items()) config[key] = value;
  auto state = make_app_state(config, dir_.path() / "scripts");
  for (const fs::path& folder : {state->jobs, state->logs, state->data / "auth"}) fs::create_directories(folder);
  install_app_state_for_tests(std::move(state));
  load_settings_at_startup();
  reset_relay_client_status_for_tests();
  if (reserve_key) relay.reserve(name, agent_key_);
}

RelayWorld::~RelayWorld() { stop(); }

void RelayWorld::start(const std::string& url, std::optional<fs::path> ca_file) {
  RelayClientOptions options;
  options.extra_ca_file = std::move(ca_file);
  options.time.now = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_.load()); };
  options.time.wait_between_attempts = [this](std::chrono::seconds pause) {
    {
      std::unique_lock guard(waits_lock_);
      // Recorded before the hold, so a test can see the requested pause while the client is still
      // held in it.
      waits_.push_back(static_cast<int>(pause.count()));
      released_.wait(guard, [&] { return !held_; });
    }
    // A short real pause keeps a refused client from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  client_ = std::make_unique<RelayClient>(RelaySettings{url.empty() ? relay_.url() : url, name, agent_key_},
                                          std::move(options));
  // The thread borrows a raw pointer, which is why client_ may be reset only after the join.
  thread_ = std::thread([client = client_.get()] { client->run(); });
}

void RelayWorld::hold_attempts(bool held) {
  {
    std::lock_guard guard(waits_lock_);
    held_ = held;
  }
  released_.notify_all();
}

void RelayWorld::stop() {
  if (!client_) return;
  // Comes before the release, so the client has been told to stop by the time a held wait ends.
  // Without the release, the join would wait for a held client forever.
  client_->stop();
  hold_attempts(false);
  client_->stop();
  thread_.join();
  client_.reset();
}

std::vector<int> RelayWorld::waits() const {
  std::lock_guard guard(waits_lock_);
  return waits_;
}

std::string RelayWorld::server_log() const {
  return read_file(dir_.path() / "data" / "logs" / "server.log").value_or("");
}

bool RelayWorld::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return relay_.wait_until([&] { return server_log().find(text) != std::string::npos; }, timeout);
}

bool RelayWorld::wait_for_status(const std::function<bool(const RelayClientStatus&)>& done,
                                 std::chrono::milliseconds timeout) const {
  return relay_.wait_until([&] { return done(relay_client_status()); }, timeout);
}
