// What the first exchange of a passkey ceremony needs: one-use challenges in
// process memory (their own mutex, never auth_lock(); lost on restart), the
// relying-party id and origin of a request, the credential lists and the two
// option objects the page hands to the browser. Any request thread may call these.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "access/auth.h"
#include "access/webauthn_data.h"

enum class ChallengeKind { registration, login };

// A fresh challenge (43 base64url characters) that lives 300 seconds.
std::string new_challenge(ChallengeKind kind, std::string_view context);
// True when the challenge is live, of that kind and bound to that context.
// The challenge is gone afterwards whatever the result.
bool take_challenge(std::string_view challenge, ChallengeKind kind, std::string_view context);
void clear_challenges_for_tests();

struct RelyingParty {
  std::string id;      // the RP id: a host name without port, lower case
  std::string origin;  // what the browser reports, in normalised form
};
// Through the relay: the relay URL's host and origin; otherwise access_host,
// else localhost.
RelyingParty rp_and_origin(bool via_relay);

// The RP id a stored passkey belongs to ("rp", else the local RP id).
std::string passkey_rp_id(const Json& passkey);
std::optional<Json> descriptor_for_passkey(const Json& passkey, std::string_view rp_id);
Json passkey_descriptors(const Json& state, std::string_view rp_id);
Result<bool> has_passkey_for_rp(std::string_view rp_id);

// Creation options; saves the account's user handle when it was never saved.
// `context`: "setup:<identity>" during the first set-up, else the session's sid.
Result<Json> passkey_registration_options(std::string_view user_name, std::string_view context,
                                          std::string_view rp_id);
Result<Json> passkey_login_options(std::string_view rp_id);
