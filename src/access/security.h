// The security overview of the dashboard (passkeys, authenticator app,
// signed-in devices, lockout), signing devices out and marking a session as
// freshly verified. Reads auth.json without auth_lock(); changes hold it.
// Any request thread may call these.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "access/auth.h"

// {"locked_for", "passkeys", "sessions", "totp", "totp_created"}; locked_for
// is the wait of `client` (the caller's own client key) by the per-client rule.
Result<Json> auth_status_json(std::string_view current_sid, std::string_view client);
// The live sessions of a "sessions" object in key order, as list entries.
std::vector<Json> list_sessions(const Json& sessions, std::string_view current_sid, double now);
// target: a sid, "others" (all but current_sid) or "all". The count removed.
Result<size_t> revoke_sessions(std::string_view target, std::string_view current_sid);
// Sets verified_at of the token's session to now; nothing when there is none.
Status mark_session_verified(std::string_view session_token);
