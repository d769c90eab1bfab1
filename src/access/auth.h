// The authentication store <data>/auth/auth.json (passkeys, authenticator
// app, sessions, failed tries, API keys and connector grants, connector
// clients and codes, the pairing link) and the operations on API keys and
// AI-connector OAuth. Every read-modify-write holds auth_lock() from load to
// save; the lock is not re-entrant. A missing file is an empty store; a file
// that cannot be read or parsed makes every operation fail and is never
// overwritten. The folder is 0700, the file 0600.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util.h"

// --- the store ---
fs::path auth_state_path();
std::mutex& auth_lock();
// The store with the defaults filled in (a fresh user_id when none is saved).
Result<Json> load_auth_state();
// Writes the store whole; a failure is logged as "cannot save auth: {}" and returned.
Status save_auth_state(const Json& state);
// True when the owner has a passkey or a confirmed authenticator app.
Result<bool> has_second_factor();

// The clock of the store's time rules; tests put their own in place.
using AuthClock = std::function<double()>;
void set_auth_clock_for_tests(AuthClock clock);
// Now by that clock, in Unix seconds: every sign-in time rule reads it.
double auth_now();

// The outcome of a check the owner can fail: empty when it passed, else the
// refusal text the route answers. An error around it means the store failed.
using Refusal = std::optional<std::string>;
// The store under auth_lock() (the caller holds it) with its user handle
// saved: a handle made by this load is written at once, so every passkey
// registered from now on belongs to the same account.
Result<Json> load_auth_state_with_saved_user_id();

// --- API keys ---
// The new key text ("zg_..."), shown once; only its hash is stored.
Result<std::string> create_api_key(std::string_view name);
// The keys without their secrets, ended connector grants left out.
Result<Json> list_api_keys();
Result<bool> revoke_api_key(std::string_view id);
// Removes the elements of list whose text field equals value; true when any was removed.
Result<bool> remove_auth_entry(std::string_view list, std::string_view field, std::string_view value);
// The name of the key (empty when it has no text name), or none for an
// unknown, malformed or expired token. An error means the store could not be read.
Result<std::optional<std::string>> check_bearer_key(std::string_view token);

// --- AI connectors (OAuth) ---
// An HTTP status with its JSON body, as the router and the dashboard send it.
struct OAuthAnswer {
  uint16_t status;
  Json body;
};
// 201 with the registration answer; 400 {"error": "invalid_client_metadata",
// "error_description": ...}; 500 when the store cannot be read or saved.
OAuthAnswer register_oauth_client(const Json& body);
// The form-encoded token request: 200 with the token answer, else an error
// object with "error" and "error_description" (400, or 500 for the store).
OAuthAnswer oauth_token_endpoint(std::string_view form_body);

// The consent screen's three operations. Preview: 200 {"client_name",
// "redirect_host"} or 404. Approve and deny: 200 {"redirect": address} or 400
// {"error": text}. Any of them: 500 when the store fails.
OAuthAnswer connector_consent_info(std::string_view client_id, std::string_view redirect_uri);
OAuthAnswer approve_connector(std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge, int64_t days);
OAuthAnswer deny_connector(std::string_view client_id, std::string_view redirect_uri, std::string_view state);

// The registered client with that id and redirect address, or null.
const Json* find_oauth_client(const Json& state, std::string_view client_id, std::string_view redirect_uri);
std::string redirect_with_query(std::string_view address,
                                const std::vector<std::pair<std::string, std::string>>& pairs);
// "name=value" pieces joined by "&", values percent-encoded, pairs with an
// empty value left out.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string percent_encode_value(std::string_view value);
