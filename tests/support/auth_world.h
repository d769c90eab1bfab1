// A worker state in a temporary folder for sign-in tests: the configuration
// a test gives, an injected clock for every time rule of the auth store, an
// empty challenge store, and readers of auth.json and the server log.
#pragma once
#include <string>

#include "base/util.h"
#include "support/temp_dir.h"

class AuthWorld {
 public:
  explicit AuthWorld(const Json& extra_config = Json::object());
  ~AuthWorld();
  AuthWorld(const AuthWorld&) = delete;
  AuthWorld& operator=(const AuthWorld&) = delete;

  Json stored() const;  // auth.json as written; null when there is none
  void store(const Json& state) const;
  std::string log() const;
  // Count of lines of the server log holding the text.
  size_t log_count(const std::string& text) const;
  // Makes the next saves of auth.json fail (the temporary file cannot be made).
  void break_saves() const;
  void mend_saves() const;

  double now = 1'800'000'000;

 private:
  TempDir temp_;
};
