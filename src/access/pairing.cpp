// Only the code's hash is stored, so a copy of auth.json does not pair a phone.
#include "access/pairing.h"

#include "access/limiter.h"
#include "runtime/app.h"

namespace {
constexpr double link_seconds = 900;
}

Result<std::string> create_pairing_link() {
  const std::string code = random_token();
  {
    // The save writes the whole state back, so the lock spans load, change and save; otherwise a
    // concurrent change could be overwritten.
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    (*state)["pair"] = Json{{"hash", sha256_hex(code)}, {"expires", auth_now() + link_seconds}};
    // A failed save returns here, so the caller gets no code whose hash was not stored.
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: pairing link created");
  return code;
}

bool pair_code_valid(const Json& state, std::string_view code) {
  if (code.empty() || !state.is_object()) return false;
  auto pair = state.find("pair");
  if (pair == state.end() || !pair->is_object()) return false;
  auto expires = pair->find("expires");
  // A missing or non-numeric expiry reads as 0, long past, so a damaged record counts as expired.
  const double until = expires != pair->end() && expires->is_number() ? expires->get<double>() : 0;
  if (!(until > auth_now())) return false;
  auto hash = pair->find("hash");
  // A missing hash becomes empty text, which cannot equal the hex digest of the presented code.
  const std::string stored = hash != pair->end() && hash->is_string() ? hash->get<std::string>() : "";
  return constant_time_equal(stored, sha256_hex(code));
}

Result<bool> check_pair_code(std::string_view code) {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  return pair_code_valid(*state, code);
}

Result<bool> consume_pair_code(std::string_view code) {
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  // The test runs again under the lock, even if check_pair_code passed before: of two requests
  // with the same code, the second finds "pair" already null.
  if (!pair_code_valid(*state, code)) return false;
  (*state)["pair"] = nullptr;
  VELMOR_TRY(save_auth_state(*state));
  return true;
}

// Takes the lock that record_failed_try expects its caller to hold, so code that already holds it
// must call record_failed_try directly.
Status record_bad_pairing_code(std::string_view client) {
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  return record_failed_try(*state, "app pairing link", client);
}
