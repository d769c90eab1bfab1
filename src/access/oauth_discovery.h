// What an AI connector's OAuth client looks up before it signs in: the
// protected-resource metadata of /mcp (RFC 9728), the authorization server
// metadata (RFC 8414, also under the OpenID Connect name that some clients
// try instead), and where its browser goes for the owner's consent. Every
// address is built on the PC's public address through the relay, and every
// document lies under a path the relay forwards (/oauth/, /dashboard/).
// Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.h"

// "{base}/oauth/protected-resource": the 401 of /mcp names it.
std::string protected_resource_address(std::string_view public_base);

// The document of GET /oauth/... by the request path's segments ("oauth",
// then "protected-resource", ".well-known/oauth-authorization-server",
// ".well-known/openid-configuration" or "jwks"), or none for another path.
std::optional<Json> oauth_discovery_document(const std::vector<std::string>& path_segments,
                                             std::string_view public_base);

// The segments of the authorization endpoint under /dashboard/.
bool is_authorization_endpoint(const std::vector<std::string>& dashboard_segments);
// Where the authorization endpoint sends the browser: the dashboard page with
// the request in its hash, "{base}/#oauth=" followed by the fields the consent
// dialog reads, taken from the raw query and encoded again.
std::string consent_page_address(std::string_view public_base, std::string_view query);
