// The dashboard's answer builders. Every answer built for a browser ends with
// the same six security headers, set in place so that a header the builder
// already wrote (Cache-Control) keeps its position. Pure; any thread.
#pragma once
#include <cstdint>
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
