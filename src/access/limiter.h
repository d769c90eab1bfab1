// The failed-try limiter: wrong authenticator codes, refused passkey
// assertions and wrong phone pairing codes are kept in auth.json "fails" as
// [time, client] pairs, so a restart does not reset them. A client waits
// once it has 5 tries within 900 seconds; authenticator codes also wait once
// all clients together have 30. Any request thread may call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

struct FailedTry {
  double time = 0;
  std::string client;
};

// Whether the all-clients rule applies on top of the per-client one.
enum class LockoutRule { per_client, with_global };

// The well-formed tries of state["fails"] younger than 900 seconds, in list order.
std::vector<FailedTry> recent_failures(const Json& state);
// One entry of that filter: the pair when it is [number, text] and recent.
std::optional<FailedTry> recent_login_failure(const Json& entry, double now);

// Records one failed try into the caller's loaded copy and saves that copy
// (with whatever else the caller changed), then logs "dashboard: failed
// unlock ({what})". The caller holds auth_lock(). An error means the save
// failed and the try was not counted.
Status record_failed_try(Json& state, std::string_view what, std::string_view client);

// Whole seconds the client must still wait; 0 when it may try. Loads the
// store itself without auth_lock(), so it may be called with or without it.
Result<uint64_t> lockout_seconds(std::string_view client, LockoutRule rule);
