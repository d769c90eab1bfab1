// Passkey registration (the answer of the browser's create call, checked
// against its challenge, client data and authenticator data, stored as a
// passkey record) and passkey sign-in (an assertion checked against the
// stored key and signature counter, failures counted by the limiter), and
// removal. Any request thread may call these; they take auth_lock() themselves.
#pragma once
#include <string_view>

#include "access/auth.h"

// body: {"challenge", "clientDataJSON", "attestationObject", "name"}.
// `context` must be the one the options were made with. Refusals: "setup
// expired, try again", "passkey rejected: {reason}", "this passkey is already added".
Result<Refusal> finish_passkey_registration(const Json& body, std::string_view context,
                                            std::string_view rp_id, std::string_view origin);
// body: {"challenge", "id", "clientDataJSON", "authenticatorData", "signature"}.
// Refusals: "too many failed tries, wait a few minutes", "unlock expired, try
// again", "this passkey is not registered", "passkey check failed: {reason}".
Result<Refusal> finish_passkey_login(const Json& body, std::string_view rp_id, std::string_view origin,
                                     std::string_view client);
// True when a passkey with that credential id was removed.
Result<bool> remove_passkey(std::string_view cred_id);
