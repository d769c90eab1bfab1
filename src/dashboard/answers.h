// The dashboard's answer builders. Every answer built for a browser ends with
// the same six security headers, set in place so that a header the builder
// already wrote (Cache-Control) keeps its position. Pure, except the upload
// piece route that the dashboard and the phone app share; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

// Sets X-Frame-Options, X-Content-Type-Options, Referrer-Policy,
// Cache-Control, Permissions-Policy and Content-Security-Policy, in that
// order, each replacing a header of the same name or appended.
HttpResponse& add_security_headers(HttpResponse& response);

HttpResponse dashboard_json(uint16_t status, const Json& value);
// The same for a body that is compact JSON text already.
HttpResponse dashboard_json_text(uint16_t status, std::string text);
HttpResponse dashboard_error(uint16_t status, std::string_view message);  // {"error": message}
HttpResponse ok_json();                                                   // 200 {"ok": true}
// {"ok": true} with 200 when something was found (and removed), else 404.
HttpResponse ok_response(bool found);
HttpResponse png_response(std::string bytes);
// 401 {"error": "locked", "locked": true}: the route needs a session.
HttpResponse locked_response();
// 403 {"error": "confirm it's you first", "reverify": true}: the route needs
// a verification within the last 900 seconds.
HttpResponse reverify_response();

// Decimal digits as an unsigned 64-bit number; none when empty, not digits or too large.
std::optional<uint64_t> unsigned_number(std::string_view text);

// Whether an answer built here carries the dashboard's security headers (the
// phone app's answers do not).
enum class SecurityHeaders { added, left_out };
// POST upload/chunk?job=<id>&offset=<n>: the raw body as the piece of the
// job's upload at that offset (absent when missing or malformed); the job
// handler's answer passes unchanged, a missing or malformed job id is
// 400 "bad job".
HttpResponse upload_chunk_route(const HttpRequest& request, SecurityHeaders headers);
