// Tries are counted in auth.json, not in memory, so that restarting the
// worker does not hand a guesser a fresh allowance.
#include "access/limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "access/auth.h"
#include "runtime/app.h"

namespace {

constexpr double window_seconds = 900;
constexpr size_t per_client_threshold = 5;
constexpr size_t global_threshold = 30;
// A save keeps at most 200 earlier tries plus the new one, so the list in auth.json tops out at
// 201, well above the 30 that the global rule has to count.
constexpr size_t kept_earlier_tries = 200;

// The wait until the n-th newest of the times leaves the window.
double wait_for_nth_newest(std::vector<double> times, size_t n, double now) {
  if (times.size() < n) return 0;
  std::sort(times.begin(), times.end());
  // Once this try ages out, fewer than n remain. With n = 5, now = 700 and times 100, 200, 300,
  // 400, 500, 600, the fifth newest is 200, so the wait is 200 + 900 - 700 = 400 seconds.
  return times[times.size() - n] + window_seconds - now;
}

}  // namespace

std::optional<FailedTry> recent_login_failure(const Json& entry, double now) {
  if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number() || !entry[1].is_string()) {
    return std::nullopt;
  }
  const double time = entry[0].get<double>();
  // The negated test also drops a difference that is not a number. A try exactly 900 seconds old
  // no longer counts.
  if (!(now - time < window_seconds)) return std::nullopt;
  return FailedTry{time, entry[1].get<std::string>()};
}

std::vector<FailedTry> recent_failures(const Json& state) {
  std::vector<FailedTry> recent;
  if (!state.is_object()) return recent;
  auto fails = state.find("fails");
  if (fails == state.end() || !fails->is_array()) return recent;
  const double now = auth_now();
  for (const Json& entry : *fails) {
    if (auto pair = recent_login_failure(entry, now)) recent.push_back(std::move(*pair));
  }
  return recent;
}

Status record_failed_try(Json& state, std::string_view what, std::string_view client) {
  // Starting from the filtered list means that expired and malformed entries disappear from the
  // store with this save.
  std::vector<FailedTry> recent = recent_failures(state);
  if (recent.size() > kept_earlier_tries) {
    // New tries are appended, so the front holds the earliest recorded: of 230 recent ones the
    // first 30 go.
    recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kept_earlier_tries));
  }
  recent.push_back(FailedTry{auth_now(), std::string(client)});
  Json fails = Json::array();
  for (const FailedTry& entry : recent) fails.push_back(Json::array({entry.time, entry.client}));
  state["fails"] = std::move(fails);
  VELMOR_TRY(save_auth_state(state));
  log_line("dashboard: failed unlock (" + std::string(what) + ")");
  return {};
}

Result<uint64_t> lockout_seconds(std::string_view client, LockoutRule rule) {
  const double now = auth_now();
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const std::vector<FailedTry> recent = recent_failures(*state);
  std::vector<double> own;
  std::vector<double> all;
  for (const FailedTry& entry : recent) {
    if (entry.client == client) own.push_back(entry.time);
    all.push_back(entry.time);
  }
  double wait = wait_for_nth_newest(std::move(own), per_client_threshold, now);
  if (rule == LockoutRule::with_global) {
    // Both rules must have cleared, so the longer wait counts.
    wait = std::max(wait, wait_for_nth_newest(std::move(all), global_threshold, now));
  }
  if (!(wait > 0)) return uint64_t{0};
  // Converting a double of 2^64 or more to uint64_t is undefined, so such a wait is capped first.
  if (wait >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  // Cutting toward zero turns 12.9 into 12, and a wait below one second into 0, which callers take
  // as free to try.
  return static_cast<uint64_t>(std::trunc(wait));
}
