// The Cloudflare Access assertion check for requests on the local API port:
// an RS256 JWT whose signing keys come from the team domain's
// /cdn-cgi/access/certs and are kept in one process-wide cache. One fetch is
// in flight at a time, outside the cache's mutex; callers that need keys
// meanwhile wait for its outcome. Safe from any request thread.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/http_client.h"
#include "base/util.h"

// The access_* keys of the worker configuration.
struct AccessSettings {
  std::string team_domain;
  std::string aud;
  std::string dash_aud;
  std::vector<std::string> dash_emails;
  std::vector<std::string> allowed_common_names;

  static AccessSettings from_config(const Json& config);
};

struct RsaKeyNumbers {
  std::string n;
  std::string e;
};

// Signing keys by key id. A known kid is refetched once the keys are an hour
// old; an unknown kid fetches at most once a minute while they are younger.
// After a failed fetch every caller that needs one is refused with its text,
// without fetching, until the back-off has passed: a key server that does not
// answer costs one fetch time-out, not one per request.
class AccessKeyCache {
 public:
  static constexpr double default_failure_backoff_seconds = 10;

  // Fetches use a 15-second agent with these options' trust settings.
  explicit AccessKeyCache(HttpAgentOptions fetch_options = {},
                          double failure_backoff_seconds = default_failure_backoff_seconds);
  Result<RsaKeyNumbers> key_for(std::string_view kid, std::string_view team_domain, double now);
  // Trusts the certificates in this PEM file for later fetches.
  void set_ca_file(std::string ca_file);

 private:
  using KeyMap = std::map<std::string, RsaKeyNumbers, std::less<>>;
  // Runs without the mutex; the caller publishes the outcome.
  static Result<KeyMap> fetch(const HttpAgentOptions& options, std::string_view team_domain);

  const double failure_backoff_seconds_;
  std::mutex mutex_;  // guards the members below, never held across a fetch
  std::condition_variable fetch_done_;
  HttpAgentOptions fetch_options_;
  KeyMap keys_;
  double last_fetch_ = 0;
  double last_attempt_ = 0;
  bool fetch_in_flight_ = false;
  unsigned long fetches_finished_ = 0;
  std::string last_failure_;  // empty after a good fetch
  double last_failure_at_ = 0;
};

// The claims of an accepted assertion, or the failure text the caller logs.
// `dashboard` selects the dashboard audience and the e-mail list; otherwise
// the API audience and the service-token common names apply.
Result<Json> verify_access_jwt(std::string_view assertion, bool dashboard);
Result<Json> verify_access_jwt(std::string_view assertion, bool dashboard, const AccessSettings& settings,
                               AccessKeyCache& cache, double now);

// Tests only: the process-wide cache trusts this PEM file (a test key server's CA).
void set_access_ca_file_for_tests(std::string ca_file);

// The pieces of the check, exposed for the dashboard and tests.
Result<Json> decode_jwt_part(std::string_view part);  // "bad base64" or "bad token"
bool access_audience_matches(const Json& aud_list, std::string_view expected);
bool access_email_allowed(const std::vector<std::string>& allowed, const Json& claims);
bool access_common_name_allowed(const std::vector<std::string>& allowed, const Json& claims);
