// The Cloudflare Access assertion check for requests on the local API port:
// an RS256 JWT whose signing keys come from the team domain's
// /cdn-cgi/access/certs and are kept in one process-wide cache behind its own
// mutex (held across a fetch). Safe from any request thread.
#pragma once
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
class AccessKeyCache {
 public:
  // Fetches use a 15-second agent with these options' trust settings.
  explicit AccessKeyCache(HttpAgentOptions fetch_options = {});
  Result<RsaKeyNumbers> key_for(std::string_view kid, std::string_view team_domain, double now);
  // Trusts the certificates in this PEM file for later fetches.
  void set_ca_file(std::string ca_file);

 private:
  Status fetch(std::string_view team_domain, double now);

  HttpAgentOptions fetch_options_;
  std::mutex mutex_;  // guards the members below, held across a fetch
  std::map<std::string, RsaKeyNumbers, std::less<>> keys_;
  double last_fetch_ = 0;
  double last_attempt_ = 0;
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
