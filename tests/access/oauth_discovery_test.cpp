// The connector sign-in's discovery documents and the authorization
// endpoint's way to the consent page, as the MCP SDK's client reads them.
#include <gtest/gtest.h>

#include "access/oauth_discovery.h"

namespace {

// Has a path of its own and no trailing slash: the expected addresses are appended to it, and
// "/studio" must survive in each.
const std::string base = "https://relay.example/studio";

// The table fixes which paths have a document at all; the checks after it fix the addresses
// inside. An extra segment or another first segment must give nothing.
TEST(OAuthDiscoveryTest, DocumentsLieUnderOAuthAndNameThePublicAddress) {
  struct Case {
    std::vector<std::string> segments;
    std::string key;  // a member only that document has; empty for none
  };
  const Case cases[] = {
      {{"oauth", "protected-resource"}, "resource"},
      {{"oauth", ".well-known", "oauth-authorization-server"}, "issuer"},
      {{"oauth", ".well-known", "openid-configuration"}, "issuer"},
      {{"oauth", "jwks"}, "keys"},
      {{"oauth", ".well-known", "oauth-protected-resource"}, ""},
      {{"oauth", "token"}, ""},
      {{"oauth", "protected-resource", "x"}, ""},
      {{"v1", "protected-resource"}, ""},
  };
  for (const auto& c : cases) {
    auto document = oauth_discovery_document(c.segments, base);
    EXPECT_EQ(document.has_value(), !c.key.empty()) << c.segments.back();
    if (document) {
      EXPECT_TRUE(document->contains(c.key)) << c.segments.back();
    }
  }

  Json resource = *oauth_discovery_document({"oauth", "protected-resource"}, base);
  EXPECT_EQ(resource["resource"], base + "/mcp");
  // This is the same string as the issuer below. Clients compare the two, so they must change
  // together.
  EXPECT_EQ(resource["authorization_servers"], Json::array({base + "/oauth"}));
  EXPECT_EQ(protected_resource_address(base), base + "/oauth/protected-resource");

  // Both well-known names serve one identical document, so a client may ask for either.
  Json server = *oauth_discovery_document({"oauth", ".well-known", "openid-configuration"}, base);
  EXPECT_EQ(server, *oauth_discovery_document({"oauth", ".well-known", "oauth-authorization-server"}, base));
  EXPECT_EQ(server["issuer"], base + "/oauth");
  // The only address under /dashboard, where the user gives consent; the tool itself calls the
  // ones under /oauth.
  EXPECT_EQ(server["authorization_endpoint"], base + "/dashboard/oauth/authorize");
  EXPECT_EQ(server["token_endpoint"], base + "/oauth/token");
  EXPECT_EQ(server["registration_endpoint"], base + "/oauth/register");
  EXPECT_EQ(server["jwks_uri"], base + "/oauth/jwks");
  EXPECT_EQ(server["response_types_supported"], Json::array({"code"}));
  EXPECT_EQ(server["code_challenge_methods_supported"], Json::array({"S256"}));
  // Clients have no secret, so the S256 code challenge is what ties a code to the tool that asked
  // for it.
  EXPECT_EQ(server["token_endpoint_auth_methods_supported"], Json::array({"none"}));
  EXPECT_EQ(server["scopes_supported"], resource["scopes_supported"]);
  EXPECT_TRUE(is_authorization_endpoint({"oauth", "authorize"}));
  EXPECT_FALSE(is_authorization_endpoint({"oauth", "authorize", "x"}));
}

// The page gets its fields after the "#", a part that browsers do not send to the server.
TEST(OAuthDiscoveryTest, TheConsentPageGetsTheRequestsOwnFieldsEncodedAgain) {
  struct Case {
    std::string query, hash;
  };
  // Known fields come out in a fixed order, whatever order they arrived in; resource and scope are
  // left out, and absent fields are not added as empty ones. In the second case "+" is read as a
  // space and returns as %20.
  const Case cases[] = {
      {"response_type=code&client_id=c_1&code_challenge=abc-_&code_challenge_method=S256&state=s1"
       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&resource=https%3A%2F%2Fr%2Fstudio%2Fmcp&scope=render",
       "response_type=code&client_id=c_1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&state=s1"
       "&code_challenge=abc-_&code_challenge_method=S256"},
      // Decoded, then every byte that is not plain is encoded again: nothing
      // in a value can end it or add a field.
      {"state=a+b%26client_id%3Devil%23x&client_id=c_2", "client_id=c_2&state=a%20b%26client_id%3Devil%23x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consent_page_address(base, c.query), base + "/#oauth=" + c.hash) << c.query;
  }
}

}  // namespace
