/*
 * Builds the worker's state from its configuration, publishes it through one atomic pointer and
 * answers queries from it. make_app_state fills a state that no other thread sees yet, and
 * publish_app_state then hands it over for good. The accessors reach it through app(), so they
 * must not run before publication, while log_line copes with both cases. Limits, settings and the
 * current job id are returned as copies made under their locks, so callers keep no reference into
 * guarded data.
 */
#include "runtime/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "os/file.h"

namespace {

// A published state is never destroyed: detached threads (push
// notifications, connections, the scheduler) may still read it while the
// exit handlers run, and none of them is joined. Only a plain pointer holds
// it, which no exit handler frees; the same goes for states that tests
// replaced.
std::atomic<AppState*> published_state{nullptr};
// Held across the check and the store, so that two publishers cannot both find the pointer empty;
// readers load the atomic without it.
std::mutex publish_lock;

}  // namespace

Result<Json> read_worker_config(const fs::path& config_path) {
  auto config = read_json_file(config_path);
  if (!config) return fail("cannot read " + config_path.string());
  const Json& document = *config;
  if (json_str(document, "root").empty()) return fail("config: root is missing");
  if (!document.contains("limits") || !document["limits"].is_object()) {
    return fail("config: limits are missing");
  }
  return std::move(*config);
}

uint16_t config_port(const Json& config, std::string_view key, uint16_t fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  // 8080 stays 8080, while 70000 becomes 4464 and 65536 becomes 0, not the fallback.
  if (it->is_number_unsigned()) return static_cast<uint16_t>(it->get<uint64_t>() & 0xffff);
  // Parsed non-negative numbers are unsigned and were taken above; this serves values stored from
  // a signed integer. -1 gets the fallback.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint16_t>(it->get<int64_t>() & 0xffff);
  }
  return fallback;
}

bool is_loopback_bind_host(const Json& bind_host) {
  if (!bind_host.is_string()) return false;
  const auto& host = bind_host.get_ref<const std::string&>();
  // Compared as exact text without any lookup, so another spelling such as "LOCALHOST" does not
  // count as loopback.
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

std::unique_ptr<AppState> make_app_state(const Json& config, const fs::path& scripts_folder) {
  auto state = std::make_unique<AppState>();
  state->root = json_str(config, "root");
  state->data = state->root / "data";
  state->jobs = state->data / "jobs";
  state->logs = state->data / "logs";
  state->control = state->root / "control";
  state->scripts = scripts_folder;
  state->local_csrf = random_token();
  state->config = config;
  state->started = now_secs();
  if (config.contains("limits") && config["limits"].is_object()) {
    for (const auto& [key, value] : config["limits"].items()) state->limits[key] = value;
  }
  const Json approval = config.value("require_local_approval", Json());
  // Only a JSON false turns approval off; a missing key, null, 0 or the string "false" leaves it
  // required.
  state->require_local_approval = approval.is_boolean() ? approval.get<bool>() : true;
  return state;
}

Status publish_app_state(std::unique_ptr<AppState> state) {
  std::lock_guard guard(publish_lock);
  if (published_state.load()) return fail(already_started_error());
  published_state.store(state.release());
  return {};
}

void install_app_state_for_tests(std::unique_ptr<AppState> state) {
  std::lock_guard guard(publish_lock);
  // The previous state stays reachable through this list, so the leak check
  // does not count it.
  static auto* retired = new std::vector<AppState*>;
  if (AppState* previous = published_state.load()) retired->push_back(previous);
  published_state.store(state.release());
}

bool app_published() { return published_state.load() != nullptr; }

AppState& app() {
  AppState* state = published_state.load();
  if (!state) {
    std::fputs("app not started\n", stderr);
    std::abort();
  }
  return *state;
}

std::string already_started_error() { return "already started"; }

namespace {
const Json& relay_config() {
  // Static, so that the reference returned when there is no relay key stays valid after the call.
  static const Json none;
  const Json& config = app().config;
  return config.contains("relay") ? config["relay"] : none;
}
}  // namespace

std::string relay_public_url() {
  const Json& relay = relay_config();
  if (!relay.is_object()) return "";
  std::string url = json_str(relay, "url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + json_str(relay, "name");
}

std::string relay_name() { return json_str(relay_config(), "name"); }

std::optional<std::string> active_job_id() {
  AppState& state = app();
  std::lock_guard guard(state.current_lock);
  return state.current.job_id;
}

int64_t limit_value(std::string_view key) {
  AppState& state = app();
  std::shared_lock guard(state.limits_lock);
  auto it = state.limits.find(std::string(key));
  if (it == state.limits.end()) return 0;
  // is_number_integer is true for unsigned values too, so they are excluded here and get their own
  // range check below.
  if (it->second.is_number_integer() && !it->second.is_number_unsigned()) return it->second.get<int64_t>();
  if (it->second.is_number_unsigned()) {
    uint64_t value = it->second.get<uint64_t>();
    // A value above INT64_MAX would turn negative in the cast; it reads as 0, the same as a
    // missing or non-integer limit.
    return value > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(value);
  }
  return 0;
}

Json setting_value(std::string_view key) {
  AppState& state = app();
  std::shared_lock guard(state.settings_lock);
  auto it = state.settings.find(std::string(key));
  return it == state.settings.end() ? Json() : it->second;
}

namespace {
bool exists_quietly(const fs::path& path) {
  std::error_code error;
  // The link itself is looked at first, so a dangling symlink counts as present. Both calls take
  // an error code and report trouble there instead of throwing.
  return fs::exists(fs::symlink_status(path, error)) || fs::exists(path, error);
}
}  // namespace

bool is_paused() { return exists_quietly(app().data / "OFF"); }

bool is_admin_off() { return exists_quietly(app().control / "OFF"); }

void log_line(std::string_view message) {
  // Loaded directly because app() would abort before publication, when start-up failures still
  // need a place to go.
  AppState* state = published_state.load();
  if (!state) {
    std::string copy(message);
    copy.push_back('\n');
    std::fwrite(copy.data(), 1, copy.size(), stderr);
    return;
  }
  std::string line = format_local_time(now_secs(), "%Y-%m-%d %H:%M:%S");
  line.push_back(' ');
  for (char c : message) {
    // Keeps each message on one line, so text taken from a request cannot start an entry of its
    // own. A "\r\n" pair gives two separators.
    if (c == '\r' || c == '\n') {
      line += " | ";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  static std::mutex log_lock;
  // Taken once the line is complete, so threads wait for each other only during the write.
  std::lock_guard guard(log_lock);
  // A line the log cannot take (no descriptor, a full disk) is not lost.
  if (!append_to_file(state->logs / "server.log", line, 0600)) std::fwrite(line.data(), 1, line.size(), stderr);
}
