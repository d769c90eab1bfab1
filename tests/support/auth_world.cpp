/*
 * Installs a process-wide app state rooted in a temporary folder and takes it through the auth
 * store's test hooks. The state must be installed first, because the log and auth paths used
 * afterwards come from it.
 */
#include "support/auth_world.h"

#include <sstream>

#include "access/auth.h"
#include "access/webauthn.h"
#include "runtime/app.h"

AuthWorld::AuthWorld(const Json& extra_config) {
  Json config{{"root", temp_.path().string()}, {"limits", Json::object()}};
  // A key given by the test replaces the default whole: its "limits" is not merged into the empty
  // one.
  for (const auto& [key, value] : extra_config.items()) config[key] = value;
  install_app_state_for_tests(make_app_state(config, temp_.path()));
  fs::create_directories(app().logs);
  fs::create_directories(auth_state_path().parent_path());
  set_auth_clock_for_tests([this] { return now; });
  clear_challenges_for_tests();
}

AuthWorld::~AuthWorld() {
  // The installed clock reads this object's now through a captured pointer, so it must not outlive
  // the object.
  set_auth_clock_for_tests(nullptr);
  clear_challenges_for_tests();
}

Json AuthWorld::stored() const { return read_json_file(auth_state_path()).value_or(Json()); }

void AuthWorld::store(const Json& state) const {
  if (!write_json_atomic(auth_state_path(), state)) throw std::runtime_error("cannot write auth.json");
}

std::string AuthWorld::log() const { return read_file(app().logs / "server.log").value_or(""); }

size_t AuthWorld::log_count(const std::string& text) const {
  std::istringstream lines(log());
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
  return count;
}

void AuthWorld::break_saves() const { fs::create_directories(auth_state_path().string() + ".tmp"); }

void AuthWorld::mend_saves() const { fs::remove_all(auth_state_path().string() + ".tmp"); }
