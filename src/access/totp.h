// Authenticator-app codes (TOTP over HMAC-SHA1, six digits, 30-second
// steps): the pending set-up with its secret and otpauth address, its
// confirmation, the sign-in check with replay protection and lockout, and
// removal. State lives in auth.json "totp" and "totp_pending"; every change
// holds auth_lock(). Any request thread may call these.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "access/auth.h"

// Whether a set-up that is still pending keeps its secret.
enum class TotpResume { reuse_pending, new_secret };

struct TotpCheck {
  bool ok = false;
  int64_t step = 0;  // the matched step when ok
};

// {"secret": Base32 secret, "uri": "otpauth://totp/..."} of a set-up that
// waits 900 seconds for its first code.
Result<Json> begin_totp_setup(std::string_view account, TotpResume resume);
// Refusals: "setup expired, start again", "wrong code, check the phone's
// clock and try again".
Result<Refusal> confirm_totp_setup(std::string_view code);
// True when the code signs in; a wrong code counts as a failed try of the
// client. Refuses (false, nothing recorded) while the client is locked out.
Result<bool> check_totp_code(std::string_view code, std::string_view client);
Status remove_totp();
// An app is confirmed (a pending set-up does not count).
Result<bool> totp_is_set();

// The code check over the steps t-1, t, t+1 of the current time (auth_now()).
TotpCheck check_totp(std::string_view secret, std::string_view code, int64_t last_step);
bool totp_matches_step(std::string_view secret, std::string_view digits, int64_t last_step, int64_t step);
// The six digits of a step, as the app shows them.
std::string totp_code_at(std::string_view secret, int64_t step);
