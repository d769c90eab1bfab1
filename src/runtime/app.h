// The worker's shared state (AppState), the configuration file it is built
// from, and the server log. The state is built by worker start-up and
// published exactly once; every thread then reads it through app(). The
// limits and settings maps each have a reader-writer lock; `current` has its
// own mutex; `job_lock` guards job files (take it before `current_lock`).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/util.h"

// The Blender child that now validates or renders a job.
struct CurrentRender {
  std::optional<std::string> job_id;
  uint32_t pid = 0;
};

using JsonMap = std::map<std::string, Json>;

struct AppState {
  fs::path root;
  fs::path data;     // <root>/data
  fs::path jobs;     // <data>/jobs
  fs::path logs;     // <data>/logs
  fs::path control;  // <root>/control
  fs::path scripts;  // folder of the two Blender scripts
  std::string local_csrf;
  Json config;  // the whole config.json, never changed
  double started = 0;

  mutable std::shared_mutex limits_lock;
  JsonMap limits;
  mutable std::shared_mutex settings_lock;
  JsonMap settings;
  mutable std::mutex current_lock;
  CurrentRender current;
  std::mutex job_lock;
  std::atomic<bool> require_local_approval{true};
};

// --- configuration ---
// Reads config.json: "cannot read {}", "config: root is missing",
// "config: limits are missing".
Result<Json> read_worker_config(const fs::path& config_path);
// A port key: a non-negative whole number keeps its low 16 bits, else the default.
uint16_t config_port(const Json& config, std::string_view key, uint16_t fallback);
bool is_loopback_bind_host(const Json& bind_host);
// A state with the folders derived from the configuration's root, a fresh
// CSRF token, the start time, the limits and the approval flag.
std::unique_ptr<AppState> make_app_state(const Json& config, const fs::path& scripts_folder);

// --- publication ---
// Publishes the state once; a second call fails with "already started".
Status publish_app_state(std::unique_ptr<AppState> state);
bool app_published();
// The published state; stops the program with "app not started" before publication.
AppState& app();
// Tests only: puts a state in place whether or not one was published. The
// previous state is kept alive, since other threads may still hold it.
void install_app_state_for_tests(std::unique_ptr<AppState> state);
std::string already_started_error();

// --- accessors ---
// Where callers reach this PC through the relay: "{url without trailing
// '/'}/{name}" of the configuration's relay object; "" without one.
std::string relay_public_url();
std::string relay_name();  // "" without a relay object or name
std::optional<std::string> active_job_id();
int64_t limit_value(std::string_view key);
Json setting_value(std::string_view key);
bool is_paused();     // <data>/OFF exists
bool is_admin_off();  // <root>/control/OFF exists

// --- server log ---
// Appends "<local time> <message>" to <logs>/server.log, line breaks in the
// message shown as " | "; before publication the message goes to stderr.
// Never fails. Callers never pass secrets.
void log_line(std::string_view message);
