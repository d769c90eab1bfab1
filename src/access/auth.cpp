// The store is one JSON object read whole and written whole. No copy is kept
// in memory: each operation loads, changes and saves under auth_lock(), so a
// reader without the lock always sees a complete old or new file (the write
// renames over it). Only hashes of handed-out secrets are stored.
#include "access/auth.h"

#include <algorithm>
#include <cmath>

#include "runtime/app.h"

namespace {

// Limits how often a key in steady use causes the whole store to be rewritten.
constexpr double last_used_refresh_seconds = 60;
constexpr double code_lifetime_seconds = 120;
// One day. An access token ends sooner when its sign-in does.
constexpr double access_token_max_seconds = 86'400;
constexpr size_t max_oauth_clients = 100;
// The two prefixes differ, so a refresh token presented as a bearer key is turned away before the
// store is read.
constexpr std::string_view key_prefix = "zg_";
constexpr std::string_view refresh_prefix = "zr_";
constexpr const char* link_not_valid = "this sign-in link is not valid";

// Holds the replacement clock; while it is empty, auth_now() uses the real time.
AuthClock& clock_override() {
  static AuthClock clock;
  return clock;
}

// JSON has no infinity or NaN, so such a time is stored as null. has_number then reports it as
// absent, and the checks that need an expiry refuse the record.
Json time_value(double seconds) { return std::isfinite(seconds) ? Json(seconds) : Json(); }

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when the member is text equal to the value.
bool text_equals(const Json& record, std::string_view key, std::string_view value) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool has_number(const Json& value, std::string_view key) {
  return value.is_object() && value.contains(key) && value[std::string(key)].is_number();
}

// Compares a stored hash with a computed one, lengths first, reading every byte.
bool hashes_equal(std::string_view stored, std::string_view computed) {
  if (stored.size() != computed.size()) return false;
  // Differences are gathered instead of returned at the first one, so the running time does not
  // tell how many leading characters were right.
  unsigned char difference = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    difference |= static_cast<unsigned char>(stored[i] ^ computed[i]);
  }
  return difference == 0;
}

bool stored_hash_matches(const Json& record, std::string_view field, std::string_view computed) {
  if (!record.is_object()) return false;
  auto it = record.find(field);
  return it != record.end() && it->is_string() && hashes_equal(it->get_ref<const std::string&>(), computed);
}

// A missing member, or one of another type, is replaced by an empty array, so callers can append
// at once. The reference points into the state passed in.
Json& array_member(Json& state, const char* key) {
  Json& member = state[key];
  if (!member.is_array()) member = Json::array();
  return member;
}

const Json* array_or_null(const Json& state, std::string_view key) {
  auto it = state.find(key);
  return it != state.end() && it->is_array() ? &*it : nullptr;
}

// The array under the key, or an empty one when it is missing or of another type.
const Json& array_or_empty(const Json& state, std::string_view key) {
  // The empty array is static because callers get a reference that must outlive this call.
  static const Json empty = Json::array();
  const Json* found = array_or_null(state, key);
  return found ? *found : empty;
}

OAuthAnswer oauth_error(std::string code, std::string description) {
  return {400, Json{{"error", std::move(code)}, {"error_description", std::move(description)}}};
}

OAuthAnswer oauth_server_error() {
  return {500, Json{{"error", "server_error"}, {"error_description", "internal error"}}};
}

OAuthAnswer dashboard_error(uint16_t status, std::string text) {
  return {status, Json{{"error", std::move(text)}}};
}

// The lifetime is cut to whole seconds, so 3599.9 is announced as 3599 and the client is not
// promised more time than the token has.
OAuthAnswer oauth_token_json(const std::string& access_token, const std::string& refresh_token,
                             double lifetime) {
  return {200, Json{{"access_token", access_token},
                    {"token_type", "Bearer"},
                    {"expires_in", static_cast<int64_t>(std::trunc(lifetime))},
                    {"refresh_token", refresh_token},
                    {"scope", "render"}}};
}

// Takes 10 to 399 printable ASCII characters without spaces or '#'. Any https address passes;
// plain http passes only for the loopback hosts, where a tool on the same machine listens.
bool is_redirect_uri_allowed(const std::string& address) {
  if (address.size() < 10 || address.size() > 399) return false;
  for (unsigned char c : address) {
    if (c < 0x21 || c > 0x7e || c == '#') return false;
  }
  if (address.starts_with("https://")) return true;
  auto loopback_host = [&](std::string_view prefix, std::string_view next_allowed) {
    if (!address.starts_with(prefix)) return false;
    return address.size() == prefix.size() ||
           next_allowed.find(address[prefix.size()]) != std::string_view::npos;
  };
  return loopback_host("http://localhost", "/:") || loopback_host("http://127.0.0.1", "/:") ||
         loopback_host("http://[::1]", ":/");
}

// A SHA-256 digest has 32 bytes, which make 43 base64url characters without padding; no other
// length can match in code_grant.
bool is_code_challenge(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  for (unsigned char c : challenge) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string redirect_host(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

std::string client_name(const Json& client) { return json_str(client, "name"); }

// Trades an approved code for a new pair of tokens. The caller holds auth_lock() and passes the
// freshly loaded store; changes made here last only if the save succeeds.
OAuthAnswer code_grant(Json& state, std::string_view body, const std::string& client_id, double now,
                       const std::string& access_token, const std::string& refresh_token) {
  const std::string code = form_value(body, "code");
  const std::string verifier = form_value(body, "code_verifier");
  const std::string redirect_uri = form_value(body, "redirect_uri");
  const std::string code_hash = sha256_hex(code);

  Json& codes = state["oauth_codes"];
  if (!codes.is_array()) return oauth_error("invalid_grant", "unknown or used code");
  auto found = std::find_if(codes.begin(), codes.end(), [&](const Json& record) {
    return stored_hash_matches(record, "hash", code_hash);
  });
  if (found == codes.end()) return oauth_error("invalid_grant", "unknown or used code");
  // The record is copied because erasing it from the array invalidates the iterator, and its
  // fields are still needed below.
  Json record = *found;
  codes.erase(found);  // used up whatever follows

  // The code must be unexpired and come from the client and redirect address it was approved for.
  // Hashing the verifier must give the stored challenge, which shows that the caller is the one
  // who began the sign-in.
  bool passes = has_number(record, "expires") && json_number(record, "expires") > now &&
                json_str(record, "client_id") == client_id &&
                json_str(record, "redirect_uri") == redirect_uri && !verifier.empty() &&
                base64url_encode(sha256_bytes(verifier)) == json_str(record, "challenge");
  // The store is saved on refusal too, so the removal of the code lasts and a second guess at the
  // verifier finds nothing.
  if (!passes) {
    if (!save_auth_state(state)) return oauth_server_error();
    return oauth_error("invalid_grant", "code does not match");
  }

  const Json* client = nullptr;
  for (const Json& candidate : array_or_empty(state, "oauth_clients")) {
    if (text_equals(candidate, "id", client_id)) {
      client = &candidate;
      break;
    }
  }
  if (!client) return oauth_error("invalid_client", "unknown client");

  // With 7 days and a time of 1000, the sign-in ends at 605800. The access token gets the smaller
  // of 604800 and 86400 seconds, so it ends at 87400 and has to be refreshed from then on.
  const double grant_expires = now + static_cast<double>(json_i64(record, "days")) * 86'400;
  const double lifetime = std::min(grant_expires - now, access_token_max_seconds);
  const std::string name = client_name(*client) + " (sign-in)";
  // Sign-ins share the "keys" array with API keys, so check_bearer_key admits both in the same
  // way. The kind, client id and refresh hash are what refresh_grant searches by.
  array_member(state, "keys")
      .push_back(Json{{"id", random_id()},
                      {"name", name},
                      {"kind", "oauth"},
                      {"client_id", client_id},
                      {"hash", sha256_hex(access_token)},
                      {"refresh_hash", sha256_hex(refresh_token)},
                      {"created", time_value(now)},
                      {"last_used", nullptr},
                      {"expires", time_value(std::min(grant_expires, now + access_token_max_seconds))},
                      {"grant_expires", time_value(grant_expires)}});
  // Tokens are handed out only after the save; otherwise the client would hold tokens that the
  // store does not know.
  if (!save_auth_state(state)) return oauth_server_error();
  return oauth_token_json(access_token, refresh_token, lifetime);
}

// Renews a sign-in in its existing record. Both hashes are overwritten, so the previous access and
// refresh tokens stop matching at once. The end of the sign-in is left as it was, so refreshing
// cannot stretch it past the approved days.
OAuthAnswer refresh_grant(Json& state, std::string_view body, const std::string& client_id, double now,
                          const std::string& access_token, const std::string& refresh_token) {
  const std::string presented = form_value(body, "refresh_token");
  const std::string presented_hash = sha256_hex(presented);
  Json* keys = state.contains("keys") && state["keys"].is_array() ? &state["keys"] : nullptr;
  if (!keys || keys->empty() || presented.size() <= 2)
    return oauth_error("invalid_grant", "unknown refresh token");

  Json* grant = nullptr;
  if (presented.starts_with(refresh_prefix)) {
    for (Json& record : *keys) {
      // The client id must match as well, so a refresh token is of no use to another registered
      // client.
      if (text_equals(record, "kind", "oauth") && text_equals(record, "client_id", client_id) &&
          stored_hash_matches(record, "refresh_hash", presented_hash)) {
        grant = &record;
        break;
      }
    }
  }
  if (!grant) return oauth_error("invalid_grant", "unknown refresh token");
  // A record without a numeric end counts as ended, not as unlimited.
  if (!has_number(*grant, "grant_expires") || json_number(*grant, "grant_expires") <= now) {
    return oauth_error("invalid_grant", "the sign-in has ended; sign in again");
  }
  const double grant_expires = json_number(*grant, "grant_expires");
  // With an hour of the sign-in left, the new access token lives 3600 seconds, not a full day.
  const double lifetime = std::min(grant_expires - now, access_token_max_seconds);
  (*grant)["hash"] = sha256_hex(access_token);
  (*grant)["refresh_hash"] = sha256_hex(refresh_token);
  (*grant)["expires"] = time_value(std::min(grant_expires, now + access_token_max_seconds));
  if (!save_auth_state(state)) return oauth_server_error();
  return oauth_token_json(access_token, refresh_token, lifetime);
}

}  // namespace

// --- the store ---

fs::path auth_state_path() { return app().data / "auth" / "auth.json"; }

// The mutex is not recursive, so a function that holds it must not call another that takes it.
// Loading, saving and the two grant helpers therefore leave the locking to their callers.
std::mutex& auth_lock() {
  static std::mutex lock;
  return lock;
}

void set_auth_clock_for_tests(AuthClock clock) { clock_override() = std::move(clock); }

double auth_now() { return clock_override() ? clock_override()() : now_secs(); }

// load_auth_state makes up a new user id on each call while none is stored. This variant saves the
// first one, so later loads return the same id. It takes no lock itself, although it may write.
Result<Json> load_auth_state_with_saved_user_id() {
  auto saved = read_json_file(auth_state_path());
  const bool handle_saved = saved && saved->is_object() && (*saved)["user_id"].is_string();
  auto state = load_auth_state();
  if (!state) return state;
  if (!handle_saved) VELMOR_TRY(save_auth_state(*state));
  return state;
}

Result<Json> load_auth_state() {
  const fs::path path = auth_state_path();
  Json state = Json::object();
  std::error_code error;
  // The file type is tested before the error code below, because a missing file can set the error
  // as well and must still count as an empty store.
  const fs::file_status status = fs::status(path, error);
  // Only a missing file is an empty store: anything else unreadable must not
  // become an empty store that the next save writes over every record.
  if (status.type() != fs::file_type::not_found) {
    std::string problem;
    if (error) {
      problem = path.string() + ": " + error.message();
    } else if (auto text = read_file(path); !text) {
      problem = path.string() + ": cannot read the file";
    } else if (state = Json::parse(*text, nullptr, false); state.is_discarded() || !state.is_object()) {
      problem = path.string() + ": not a JSON object";
    }
    if (!problem.empty()) {
      log_line("cannot read auth: " + problem);
      return fail("cannot read auth: " + problem);
    }
  }
  // Only missing members are filled in. A member of the wrong type stays as it is, which is why
  // readers still check types.
  auto insert_default = [&](const char* key, Json value) {
    if (!state.contains(key)) state[key] = std::move(value);
  };
  insert_default("passkeys", Json::array());
  insert_default("totp", nullptr);
  insert_default("totp_pending", nullptr);
  insert_default("sessions", Json::object());
  insert_default("fails", Json::array());
  if (!state.contains("user_id")) state["user_id"] = base64url_encode(random_bytes(16));
  return state;
}

Status save_auth_state(const Json& state) {
  const fs::path path = auth_state_path();
  const fs::path folder = path.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  // Replacing the permissions leaves the folder open to its owner alone. This runs on each save,
  // so a folder that already existed is narrowed too, and it is skipped when the folder could not
  // be made.
  if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  Status saved =
      error ? Status(fail(folder.string() + ": " + error.message())) : write_json_atomic(path, state);
  if (!saved) log_line("cannot save auth: " + saved.error());
  return saved;
}

// A store that cannot be read is a failure, not false, so a caller can tell it from an account
// without a second factor. A pending TOTP set-up does not count.
Result<bool> has_second_factor() {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const Json& passkeys = (*state)["passkeys"];
  return (passkeys.is_array() && !passkeys.empty()) || (*state)["totp"].is_object();
}

// --- API keys ---

Result<std::string> create_api_key(std::string_view name) {
  // The clear key exists only in this call and its return value, so it cannot be shown again
  // later.
  const std::string key = std::string(key_prefix) + random_token();
  const std::string label = sanitize_label(name, "", 30, "AI tool");
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    // Unlike the records of code_grant, this one has no expiry members.
    array_member(*state, "keys")
        .push_back(Json{{"id", random_id()},
                        {"name", label},
                        {"hash", sha256_hex(key)},
                        {"created", time_value(auth_now())},
                        {"last_used", nullptr}});
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: API key created (" + label + ")");
  return key;
}

// Reads without the lock, as it changes nothing.
Result<Json> list_api_keys() {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const double now = auth_now();
  Json listed = Json::array();
  for (const Json& record : array_or_empty(*state, "keys")) {
    if (record.is_object() && has_number(record, "grant_expires")) {
      // Sign-ins that have ended are only hidden here; they stay in the store. One whose access
      // token has run out is still listed while the sign-in lasts, because it can be refreshed.
      double grant_expires = json_number(record, "grant_expires");
      if (grant_expires != 0 && grant_expires <= now) continue;
    }
    Json copy = record;
    if (copy.is_object()) {
      // The hashes are removed from the copy, so they do not leave this module with the list.
      copy.erase("hash");
      copy.erase("refresh_hash");
    }
    listed.push_back(std::move(copy));
  }
  return listed;
}

// Removes every element whose field equals the value from any array of the store. It returns false
// without writing when the list is missing or is not an array.
Result<bool> remove_auth_entry(std::string_view list, std::string_view field, std::string_view value) {
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  auto it = state->find(list);
  if (it == state->end() || !it->is_array()) return false;
  // The size is taken now because the array is replaced before the comparison that tells whether
  // anything was removed.
  const size_t before = it->size();
  Json kept = Json::array();
  for (Json& element : *it) {
    if (json_str(element, field) != value) kept.push_back(std::move(element));
  }
  *it = std::move(kept);
  const bool removed = it->size() < before;
  VELMOR_TRY(save_auth_state(*state));
  return removed;
}

Result<bool> revoke_api_key(std::string_view id) {
  auto removed = remove_auth_entry("keys", "id", id);
  if (removed && *removed) log_line("dashboard: API key revoked");
  return removed;
}

// Gives the key's name when it admits, an empty optional when the token is unknown or expired, and
// a failure only when the store cannot be read, so callers can tell a bad key from a broken store.
Result<std::optional<std::string>> check_bearer_key(std::string_view token) {
  // Tokens without the prefix are refused before the lock is taken and the file is read.
  if (token.size() < 3 || !token.starts_with(key_prefix)) return std::optional<std::string>();
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const std::string token_hash = sha256_hex(token);
  auto keys = state->find("keys");
  if (keys == state->end() || !keys->is_array()) return std::optional<std::string>();
  for (Json& record : *keys) {
    if (!stored_hash_matches(record, "hash", token_hash)) continue;
    const double now = auth_now();
    const double expires = json_number(record, "expires");
    const double grant_expires = json_number(record, "grant_expires");
    // An expiry of zero or less means no limit. For a sign-in both limits apply: the access
    // token's own end and the end of the whole sign-in.
    if ((expires > 0 && now > expires) || (grant_expires > 0 && now > grant_expires)) {
      return std::optional<std::string>();
    }
    // With a last use at 1000, a request at 1050 writes nothing and one at 1061 stores the new
    // time. The stored time can therefore lag by up to a minute.
    if (now - json_number(record, "last_used") > last_used_refresh_seconds) {
      record["last_used"] = time_value(now);
      // A failed refresh of last_used is logged by the save; the key still admits.
      (void)save_auth_state(*state);
    }
    return std::optional<std::string>(json_str(record, "name"));
  }
  return std::optional<std::string>();
}

// --- AI connectors ---

OAuthAnswer register_oauth_client(const Json& body) {
  std::vector<std::string> redirect_uris;
  if (body.is_object() && body.contains("redirect_uris") && body["redirect_uris"].is_array()) {
    for (const Json& element : body["redirect_uris"]) {
      if (element.is_string()) redirect_uris.push_back(element.get<std::string>());
    }
  }
  // Needs one to five addresses, and a single bad one refuses the whole registration. Elements
  // that are not text were left out above and do not count.
  bool acceptable = !redirect_uris.empty() && redirect_uris.size() <= 5 &&
                    std::all_of(redirect_uris.begin(), redirect_uris.end(), is_redirect_uri_allowed);
  if (!acceptable) return oauth_error("invalid_client_metadata", "redirect_uris must be https addresses");

  const std::string name = sanitize_label(json_str(body, "client_name"), "()", 60, "AI tool");
  const std::string id = "c_" + base64url_encode(random_bytes(16));
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return oauth_server_error();
    Json& clients = array_member(*state, "oauth_clients");
    clients.push_back(Json{
        {"id", id}, {"name", name}, {"redirect_uris", redirect_uris}, {"created", time_value(auth_now())}});
    // New clients go to the end, so the front holds the oldest: at 101 entries exactly one is
    // erased. A dropped client can no longer trade a code, but its existing sign-ins still
    // refresh, since refresh_grant does not consult this list.
    if (clients.size() > max_oauth_clients) {
      clients.erase(clients.begin(),
                    clients.begin() + static_cast<std::ptrdiff_t>(clients.size() - max_oauth_clients));
    }
    if (!save_auth_state(*state)) return oauth_server_error();
  }
  log_line("connector: " + name + " registered");
  return {201, Json{{"client_id", id},
                    {"client_name", name},
                    {"redirect_uris", redirect_uris},
                    {"token_endpoint_auth_method", "none"},
                    {"grant_types", {"authorization_code", "refresh_token"}},
                    {"response_types", {"code"}}}};
}

// The redirect address must equal a registered one character by character. The pointer leads into
// the state passed in, so it is valid only while that state lives and this part of it is
// unchanged.
const Json* find_oauth_client(const Json& state, std::string_view client_id, std::string_view redirect_uri) {
  const Json* clients = array_or_null(state, "oauth_clients");
  if (!clients) return nullptr;
  for (const Json& client : *clients) {
    if (!text_equals(client, "id", client_id)) continue;
    const Json* uris = array_or_null(client, "redirect_uris");
    if (!uris) continue;
    for (const Json& uri : *uris) {
      if (uri.is_string() && uri.get_ref<const std::string&>() == redirect_uri) return &client;
    }
  }
  return nullptr;
}

OAuthAnswer connector_consent_info(std::string_view client_id, std::string_view redirect_uri) {
  auto state = load_auth_state();
  if (!state) return dashboard_error(500, "internal error");
  const Json* client = find_oauth_client(*state, client_id, redirect_uri);
  if (!client) {
    return dashboard_error(404,
                           "This sign-in link is not valid or has expired. Start again from the AI tool.");
  }
  return {200, Json{{"client_name", client_name(*client)}, {"redirect_host", redirect_host(redirect_uri)}}};
}

// Records the user's consent as a short-lived code and returns the address that carries it back to
// the tool. Only the hash is stored; the code itself appears in that address alone.
OAuthAnswer approve_connector(std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state_text, std::string_view code_challenge, int64_t days) {
  if (days != 7 && days != 30) return dashboard_error(400, "choose 7 or 30 days");
  if (!is_code_challenge(code_challenge)) return dashboard_error(400, link_not_valid);
  const std::string code = random_token();

  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return dashboard_error(500, "internal error");
  const Json* client = find_oauth_client(*state, client_id, redirect_uri);
  if (!client) return dashboard_error(400, link_not_valid);
  const std::string name = client_name(*client);
  const double now = auth_now();

  Json& codes = array_member(*state, "oauth_codes");
  // Expired codes are dropped at each approval, which keeps abandoned ones from piling up.
  Json kept = Json::array();
  for (Json& record : codes) {
    if (has_number(record, "expires") && json_number(record, "expires") > now)
      kept.push_back(std::move(record));
  }
  // The code is tied to the client, address and challenge seen at approval, and code_grant
  // compares all three. Approved at 1000, it expires at 1120 and is already refused at that very
  // second.
  kept.push_back(Json{{"hash", sha256_hex(code)},
                      {"client_id", client_id},
                      {"redirect_uri", redirect_uri},
                      {"challenge", code_challenge},
                      {"days", days},
                      {"expires", time_value(now + code_lifetime_seconds)}});
  codes = std::move(kept);
  if (!save_auth_state(*state)) return dashboard_error(500, "internal error");
  log_line("connector: " + name + " approved for " + std::to_string(days) + " days");
  return {200, Json{{"redirect", redirect_with_query(redirect_uri,
                                                     {{"code", code}, {"state", std::string(state_text)}})}}};
}

// The address is looked up before it is used, so a refusal too is sent only to one the client
// registered. Nothing is stored.
OAuthAnswer deny_connector(std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state_text) {
  auto state = load_auth_state();
  if (!state) return dashboard_error(500, "internal error");
  if (!find_oauth_client(*state, client_id, redirect_uri)) return dashboard_error(400, link_not_valid);
  return {200, Json{{"redirect", redirect_with_query(redirect_uri, {{"error", "access_denied"},
                                                                    {"state", std::string(state_text)}})}}};
}

std::string redirect_with_query(std::string_view address,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  const char* separator = address.find('?') != std::string_view::npos ? "&" : "?";
  return std::string(address) + separator + encode_query(pairs);
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string joined;
  for (const auto& [name, value] : pairs) {
    // Pairs with an empty value are left out, so a sign-in begun without a state gets none back.
    // Names are written as they are and must need no encoding.
    if (value.empty()) continue;
    if (!joined.empty()) joined += '&';
    joined += name + "=" + percent_encode_value(value);
  }
  return joined;
}

// Works byte by byte: a slash becomes %2F, a space %20, and a UTF-8 character one escape for each
// of its bytes. The unsigned type keeps the shift below from giving a negative index for bytes
// above 127.
std::string percent_encode_value(std::string_view value) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : value) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex_digits[c >> 4];
      encoded += hex_digits[c & 15];
    }
  }
  return encoded;
}

// One hold of the lock spans the load, the grant and its save, so two requests with the same code
// or refresh token are handled in turn, and the second sees what the first one saved.
OAuthAnswer oauth_token_endpoint(std::string_view form_body) {
  const std::string client_id = form_value(form_body, "client_id");
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return oauth_server_error();
  const double now = auth_now();
  const std::string access_token = std::string(key_prefix) + random_token();
  const std::string refresh_token = std::string(refresh_prefix) + random_token();

  const std::string grant_type = form_value(form_body, "grant_type");
  if (grant_type == "refresh_token")
    return refresh_grant(*state, form_body, client_id, now, access_token, refresh_token);
  if (grant_type == "authorization_code") {
    return code_grant(*state, form_body, client_id, now, access_token, refresh_token);
  }
  return oauth_error("unsupported_grant_type", "use authorization_code or refresh_token");
}
