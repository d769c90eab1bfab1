// The authorization server is this PC itself, with the issuer "{base}/oauth":
// a client that appends the well-known names to the issuer's path finds the
// documents under /oauth/, which the relay forwards. The consent step is the
// dashboard page, which reads the request from its hash, so the
// authorization endpoint is a redirect to that page.
#include "access/oauth_discovery.h"

#include "access/auth.h"

namespace {

Json protected_resource_metadata(const std::string& base) {
  return {{"resource", base + "/mcp"},
          {"authorization_servers", {base + "/oauth"}},
          {"bearer_methods_supported", {"header"}},
          {"scopes_supported", {"render"}}};
}

Json authorization_server_metadata(const std::string& base) {
  return {{"issuer", base + "/oauth"},
          {"authorization_endpoint", base + "/dashboard/oauth/authorize"},
          {"token_endpoint", base + "/oauth/token"},
          {"registration_endpoint", base + "/oauth/register"},
          {"response_types_supported", {"code"}},
          {"grant_types_supported", {"authorization_code", "refresh_token"}},
          {"code_challenge_methods_supported", {"S256"}},
          {"token_endpoint_auth_methods_supported", {"none"}},
          {"scopes_supported", {"render"}},
          // The OpenID Connect members that clients of that document insist
          // on, for a server that issues no ID token: no signing key, and no
          // signature on the code flow's token answer.
          {"jwks_uri", base + "/oauth/jwks"},
          {"subject_types_supported", {"public"}},
          {"id_token_signing_alg_values_supported", {"none"}}};
}

}  // namespace

std::string protected_resource_address(std::string_view public_base) {
  return std::string(public_base) + "/oauth/protected-resource";
}

std::optional<Json> oauth_discovery_document(const std::vector<std::string>& path_segments,
                                             std::string_view public_base) {
  std::string base(public_base);
  const std::vector<std::string>& s = path_segments;
  if (s.size() == 2 && s[0] == "oauth") {
    if (s[1] == "protected-resource") return protected_resource_metadata(base);
    if (s[1] == "jwks") return Json{{"keys", Json::array()}};
  }
  bool well_known = s.size() == 3 && s[0] == "oauth" && s[1] == ".well-known";
  if (well_known && (s[2] == "oauth-authorization-server" || s[2] == "openid-configuration")) {
    return authorization_server_metadata(base);
  }
  return std::nullopt;
}

bool is_authorization_endpoint(const std::vector<std::string>& dashboard_segments) {
  return dashboard_segments.size() == 2 && dashboard_segments[0] == "oauth" &&
         dashboard_segments[1] == "authorize";
}

std::string consent_page_address(std::string_view public_base, std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const char* name :
       {"response_type", "client_id", "redirect_uri", "state", "code_challenge", "code_challenge_method"}) {
    fields.emplace_back(name, form_value(query, name));
  }
  return std::string(public_base) + "/#oauth=" + encode_query(fields);
}
