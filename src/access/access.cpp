/*
 * Decides whether a signed assertion may use the API or the dashboard. The token is split at its
 * dots and decoded, its signing key is looked up by key id, the signature is checked over the
 * encoded text, and only then are audience, issuer, times and identity compared with the settings.
 * Keys come from a shared cache whose mutex is released while a fetch runs; the in-flight flag and
 * the count of finished fetches let other callers wait for that one outcome. A refusal comes back
 * as a short failure text.
 */
#include "access/access.h"

#include "access/crypto.h"
#include "runtime/app.h"

namespace {

constexpr double key_max_age_seconds = 3600;
constexpr double unknown_kid_refetch_seconds = 60;
constexpr long key_fetch_timeout_seconds = 15;
constexpr double expiry_leeway_seconds = 30;
constexpr double not_before_leeway_seconds = 60;

// Elements that are not text are skipped, so one bad entry in the configuration does not void the
// rest of the list.
std::vector<std::string> text_list(const Json& config, std::string_view key) {
  std::vector<std::string> texts;
  for (const Json& element : json_array(config, key)) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Empty parts are kept, so "a..b" gives three parts and a token without dots gives one. The parts
// are views into the token and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A key that is not RSA or does not decode is skipped, so the others stay usable. When two entries
// share a kid, the later one wins. A document without a "keys" array gives an empty map, not a
// failure.
std::map<std::string, RsaKeyNumbers, std::less<>> keys_from_document(const Json& document) {
  std::map<std::string, RsaKeyNumbers, std::less<>> keys;
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) return keys;
  for (const Json& jwk : document["keys"]) {
    if (!jwk.is_object() || json_str(jwk, "kty") != "RSA") continue;
    auto n = base64url_decode(json_str(jwk, "n"));
    auto e = base64url_decode(json_str(jwk, "e"));
    if (!n || !e) continue;
    keys[json_str(jwk, "kid")] = RsaKeyNumbers{std::move(*n), std::move(*e)};
  }
  return keys;
}

AccessKeyCache& process_key_cache() {
  static AccessKeyCache cache;
  return cache;
}

}  // namespace

AccessSettings AccessSettings::from_config(const Json& config) {
  AccessSettings settings;
  settings.team_domain = json_str(config, "access_team_domain");
  settings.aud = json_str(config, "access_aud");
  settings.dash_aud = json_str(config, "access_dash_aud");
  settings.dash_emails = text_list(config, "access_dash_emails");
  settings.allowed_common_names = text_list(config, "access_allowed_common_names");
  return settings;
}

AccessKeyCache::AccessKeyCache(HttpAgentOptions fetch_options, double failure_backoff_seconds)
    : failure_backoff_seconds_(failure_backoff_seconds), fetch_options_(std::move(fetch_options)) {
  // This replaces whatever time-out the caller's options carried.
  fetch_options_.timeout_seconds = key_fetch_timeout_seconds;
}

// A fetch already running works on its own copy of the options, so the new file counts from the
// next fetch on.
void AccessKeyCache::set_ca_file(std::string ca_file) {
  std::lock_guard guard(mutex_);
  fetch_options_.ca_file = std::move(ca_file);
}

void set_access_ca_file_for_tests(std::string ca_file) {
  process_key_cache().set_ca_file(std::move(ca_file));
}

Result<AccessKeyCache::KeyMap> AccessKeyCache::fetch(const HttpAgentOptions& options,
                                                     std::string_view team_domain) {
  // Nothing may escape: the callers waiting for this fetch are released only
  // when its outcome is published.
  try {
    HttpAgent agent(options);
    HttpOutcome outcome = agent.get(std::string(team_domain) + "/cdn-cgi/access/certs");
    if (!outcome.ok()) return fail(outcome.error);
    auto document = parse_json_text(outcome.answer->body);
    if (!document) return fail("the Access keys are not JSON");
    return keys_from_document(*document);
  } catch (const std::exception& error) {
    return fail(std::string("the Access keys could not be fetched: ") + error.what());
  }
}

Result<RsaKeyNumbers> AccessKeyCache::key_for(std::string_view kid, std::string_view team_domain,
                                              double now) {
  std::unique_lock guard(mutex_);
  // The key is returned by value, because a later fetch replaces the whole map once the mutex is
  // free.
  auto cached = [&]() -> Result<RsaKeyNumbers> {
    auto found = keys_.find(kid);
    if (found == keys_.end()) return fail("unknown kid");
    return found->second;
  };
  // With keys fetched at 1000, an unknown kid at 1030 is answered from the cache, and one at 1061
  // causes a new fetch, since 61 is more than 60. At 4601 the keys are stale and even a known kid
  // fetches.
  auto fetch_needed = [&] {
    const bool stale = now - last_fetch_ > key_max_age_seconds;
    if (stale) return true;
    if (keys_.contains(kid)) return false;
    return keys_.empty() || now - last_attempt_ > unknown_kid_refetch_seconds;
  };
  if (!fetch_needed()) return cached();
  if (team_domain.size() < 8 || !team_domain.starts_with("https://")) return fail("Access is not configured");

  if (fetch_in_flight_) {
    // Share the fetch already under way instead of starting another.
    const unsigned long awaited = fetches_finished_ + 1;
    fetch_done_.wait(guard, [&] { return fetches_finished_ >= awaited; });
    if (!last_failure_.empty()) return fail(last_failure_);
    return cached();
  }
  if (!last_failure_.empty() && now - last_failure_at_ < failure_backoff_seconds_) return fail(last_failure_);

  // The flag is set before the mutex is released, so a caller arriving during the fetch waits
  // instead of starting its own. The options are copied under the mutex because set_ca_file may
  // change them meanwhile.
  fetch_in_flight_ = true;
  last_attempt_ = now;
  const HttpAgentOptions options = fetch_options_;
  guard.unlock();
  Result<KeyMap> fetched = fetch(options, team_domain);
  guard.lock();
  // The flag, the counter and the outcome change under one hold of the mutex, so a waiter cannot
  // see the fetch as finished with its result still missing. A failure leaves the old keys and
  // their fetch time alone.
  fetch_in_flight_ = false;
  ++fetches_finished_;
  if (fetched) {
    keys_ = std::move(*fetched);
    last_fetch_ = now;
    last_failure_.clear();
  } else {
    last_failure_ = fetched.error();
    last_failure_at_ = now;
  }
  fetch_done_.notify_all();
  if (!fetched) return fail(last_failure_);
  return cached();
}

Result<Json> decode_jwt_part(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) return fail("bad base64");
  auto value = parse_json_text(*bytes);
  if (!value) return fail("bad token");
  return value;
}

// Handles only the list form of the audience; verify_access_jwt compares the plain text form
// itself.
bool access_audience_matches(const Json& aud_list, std::string_view expected) {
  if (!aud_list.is_array()) return false;
  for (const Json& element : aud_list) {
    if (element.is_string() && element.get_ref<const std::string&>() == expected) return true;
  }
  return false;
}

// Both sides are lowered, so the case of ASCII letters in the configured list or the claim does
// not matter. Common names, in contrast, must match exactly.
bool access_email_allowed(const std::vector<std::string>& allowed, const Json& claims) {
  const std::string email = ascii_lower(json_str(claims, "email"));
  for (const std::string& address : allowed) {
    if (ascii_lower(address) == email) return true;
  }
  return false;
}

bool access_common_name_allowed(const std::vector<std::string>& allowed, const Json& claims) {
  const std::string name = json_str(claims, "common_name");
  for (const std::string& entry : allowed) {
    if (entry == name) return true;
  }
  return false;
}

Result<Json> verify_access_jwt(std::string_view assertion, bool dashboard) {
  return verify_access_jwt(assertion, dashboard, AccessSettings::from_config(app().config),
                           process_key_cache(), now_secs());
}

Result<Json> verify_access_jwt(std::string_view assertion, bool dashboard, const AccessSettings& settings,
                               AccessKeyCache& cache, double now) {
  auto parts = split_dots(assertion);
  if (parts.size() != 3) return fail("missing token");
  auto header = decode_jwt_part(parts[0]);
  if (!header) return std::move(header).take_error();
  auto claims_result = decode_jwt_part(parts[1]);
  if (!claims_result) return std::move(claims_result).take_error();
  Json claims = std::move(*claims_result);

  // The algorithm is fixed here, not taken from the token, and is checked before the key lookup so
  // that a token naming another one cannot cause a fetch.
  if (!header->is_object() || !(*header).contains("alg") || (*header)["alg"] != "RS256") return fail("alg");
  auto key = cache.key_for(json_str(*header, "kid"), settings.team_domain, now);
  if (!key) return std::move(key).take_error();

  auto signature = base64url_decode(parts[2]);
  if (!signature) return std::move(signature).take_error();
  // The signature covers the two parts as they were sent, still encoded; JSON written out again
  // could differ in bytes.
  std::string signed_data = std::string(parts[0]) + "." + std::string(parts[1]);
  if (!verify_rs256(key->n, key->e, signed_data, *signature)) return fail("bad signature");

  const std::string& expected = dashboard ? settings.dash_aud : settings.aud;
  const Json aud = claims.is_object() && claims.contains("aud") ? claims["aud"] : Json();
  bool audience_ok = (aud.is_string() && aud.get_ref<const std::string&>() == expected) ||
                     access_audience_matches(aud, expected);
  // An unset audience refuses everyone; without this test a token with an empty audience would
  // equal it.
  if (expected.empty() || !audience_ok) return fail("aud");
  if (json_str(claims, "iss") != settings.team_domain) return fail("iss");
  // At a time of 1000, an expiry of 970 still passes and 969 is refused. On the other side, a
  // start time of 1060 passes and 1061 is refused.
  if (json_number(claims, "exp") < now - expiry_leeway_seconds) return fail("expired");
  double not_before = claims.is_object() && claims.contains("nbf") ? json_number(claims, "nbf")
                                                                   : json_number(claims, "iat");
  if (not_before > now + not_before_leeway_seconds) return fail("not yet valid");

  // The test for an empty name keeps an empty entry in the configured list from admitting a token
  // that has no common name.
  bool allowed = dashboard ? access_email_allowed(settings.dash_emails, claims)
                           : !json_str(claims, "common_name").empty() &&
                                 access_common_name_allowed(settings.allowed_common_names, claims);
  if (!allowed) return fail("identity not allowed");
  return claims;
}
