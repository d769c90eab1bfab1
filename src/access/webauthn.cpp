// Challenges live only in memory: a ceremony must finish on the worker that
// began it, within 300 seconds, and a restart ends every open ceremony.
#include "access/webauthn.h"

#include <map>
#include <mutex>

#include "runtime/app.h"

namespace {

constexpr double challenge_seconds = 300;
// The size is tested with > before the insert, so the map can hold 501 entries. The next
// new_challenge that still finds 501 after its sweep empties the map, and ceremonies open at that
// moment must begin again.
constexpr size_t max_live_challenges = 500;

struct ChallengeEntry {
  ChallengeKind kind;
  double expires;
  std::string context;
};

struct ChallengeStore {
  std::mutex lock;  // guards entries
  // std::less<> lets take_challenge look up a string_view without first building a std::string
  // key.
  std::map<std::string, ChallengeEntry, std::less<>> entries;
};

// The function-local static is built on first use, once even when several threads arrive together.
// Callers share that one store and must hold its lock while they touch entries.
ChallengeStore& challenges() {
  static ChallengeStore store;
  return store;
}

// Gives "" for a non-object, a missing key and a non-string value alike, so callers cannot tell an
// unset setting from an empty one.
std::string config_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The host of a "host[:port]" text, brackets of an IPv6 literal kept.
std::string_view host_of(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    return close == std::string_view::npos ? host_port : host_port.substr(0, close + 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

RelyingParty local_rp() {
  const std::string access_host = config_text(app().config, "access_host");
  if (!access_host.empty()) {
    // The browser reports the host in lower case and hashes that as RP id.
    return {ascii_lower(access_host), normalize_origin("https://" + access_host)};
  }
  return {"localhost", "https://localhost"};
}

}  // namespace

std::string new_challenge(ChallengeKind kind, std::string_view context) {
  const double now = auth_now();
  const std::string challenge = random_token();
  ChallengeStore& store = challenges();
  std::lock_guard guard(store.lock);
  // No timer removes expired entries. This sweep does, so an idle process keeps them until the
  // next challenge is made.
  std::erase_if(store.entries, [&](const auto& entry) { return entry.second.expires < now; });
  if (store.entries.size() > max_live_challenges) store.entries.clear();
  store.entries.insert_or_assign(challenge,
                                 ChallengeEntry{kind, now + challenge_seconds, std::string(context)});
  return challenge;
}

bool take_challenge(std::string_view challenge, ChallengeKind kind, std::string_view context) {
  ChallengeStore& store = challenges();
  std::lock_guard guard(store.lock);
  auto it = store.entries.find(challenge);
  if (it == store.entries.end()) return false;
  const ChallengeEntry entry = std::move(it->second);
  // Erased before the checks below, so a wrong kind or context also uses the challenge up, and of
  // two threads bringing the same challenge only one finds it.
  store.entries.erase(it);
  // The comparison is strict: a challenge issued at 1000 is accepted at 1299 and refused at 1300.
  return entry.kind == kind && entry.expires > auth_now() && entry.context == context;
}

void clear_challenges_for_tests() {
  ChallengeStore& store = challenges();
  std::lock_guard guard(store.lock);
  store.entries.clear();
}

// A relay url without a scheme counts as https. Relay.example:8443/ws gives the id relay.example,
// while the origin keeps port 8443 and loses the path. Without a relay object in the config, a
// relayed request falls back to local_rp().
RelyingParty rp_and_origin(bool via_relay) {
  const Json& config = app().config;
  if (via_relay && config.is_object() && config.contains("relay") && config["relay"].is_object()) {
    const std::string url = config_text(config["relay"], "url");
    std::string scheme = "https";
    std::string_view rest = url;
    if (size_t separator = rest.find("://"); separator != std::string_view::npos) {
      scheme = std::string(rest.substr(0, separator));
      rest = rest.substr(separator + 3);
    }
    std::string_view host_port = rest.substr(0, rest.find('/'));
    return {ascii_lower(host_of(host_port)), normalize_origin(scheme + "://" + std::string(host_port))};
  }
  return local_rp();
}

// The fallback follows the current access_host, so a passkey stored without "rp" belongs to
// another RP id once that setting changes.
std::string passkey_rp_id(const Json& passkey) {
  if (passkey.is_object()) {
    auto it = passkey.find("rp");
    if (it != passkey.end() && it->is_string()) return it->get<std::string>();
  }
  return local_rp().id;
}

std::optional<Json> descriptor_for_passkey(const Json& passkey, std::string_view rp_id) {
  if (passkey_rp_id(passkey) != rp_id) return std::nullopt;
  Json id = passkey.is_object() && passkey.contains("cred_id") ? passkey["cred_id"] : Json();
  return Json{{"type", "public-key"}, {"id", std::move(id)}};
}

// A state without a passkeys array gives an empty list, not an error.
Json passkey_descriptors(const Json& state, std::string_view rp_id) {
  Json descriptors = Json::array();
  if (!state.is_object() || !state.contains("passkeys") || !state["passkeys"].is_array()) return descriptors;
  for (const Json& passkey : state["passkeys"]) {
    if (auto descriptor = descriptor_for_passkey(passkey, rp_id))
      descriptors.push_back(std::move(*descriptor));
  }
  return descriptors;
}

Result<bool> has_passkey_for_rp(std::string_view rp_id) {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const Json& passkeys = (*state)["passkeys"];
  if (!passkeys.is_array()) return false;
  for (const Json& passkey : passkeys) {
    if (passkey_rp_id(passkey) == rp_id) return true;
  }
  return false;
}

Result<Json> passkey_registration_options(std::string_view user_name, std::string_view context,
                                          std::string_view rp_id) {
  // Declared outside the block so that auth_lock() is released before new_challenge takes the
  // store's mutex; the two locks are never nested here.
  Json state;
  {
    // Saved here so that every passkey of the owner carries the same user handle.
    std::lock_guard guard(auth_lock());
    auto loaded = load_auth_state_with_saved_user_id();
    if (!loaded) return std::move(loaded).take_error();
    state = std::move(*loaded);
  }
  // The finishing call must hand take_challenge the same context. The algorithms -7 and -257
  // offered below are the two that attested_credential can read, so change both places together.
  return Json{{"challenge", new_challenge(ChallengeKind::registration, context)},
              {"rp", {{"id", rp_id}, {"name", "Velmor"}}},
              {"user", {{"id", state["user_id"]}, {"name", user_name}, {"displayName", "Velmor owner"}}},
              {"pubKeyCredParams",
               Json::array({{{"type", "public-key"}, {"alg", -7}}, {{"type", "public-key"}, {"alg", -257}}})},
              {"authenticatorSelection",
               {{"authenticatorAttachment", "platform"},
                {"residentKey", "preferred"},
                {"userVerification", "required"}}},
              {"attestation", "none"},
              {"timeout", 120000},
              {"excludeCredentials", passkey_descriptors(state, rp_id)}};
}

Result<Json> passkey_login_options(std::string_view rp_id) {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  // Login challenges are bound to the empty context, so take_challenge must be given "" for them.
  // The state is loaded first, so a failed load leaves no unused challenge behind.
  return Json{{"challenge", new_challenge(ChallengeKind::login, "")},
              {"rpId", rp_id},
              {"userVerification", "required"},
              {"timeout", 120000},
              {"allowCredentials", passkey_descriptors(*state, rp_id)}};
}
