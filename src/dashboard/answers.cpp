#include "dashboard/answers.h"

HttpResponse& add_security_headers(HttpResponse& response) {
  set_header(response, "X-Frame-Options", "DENY");
  set_header(response, "X-Content-Type-Options", "nosniff");
  set_header(response, "Referrer-Policy", "no-referrer");
  set_header(response, "Cache-Control", "no-store");
  set_header(response, "Permissions-Policy",
             "publickey-credentials-get=(self), publickey-credentials-create=(self), camera=(), "
             "microphone=(), geolocation=()");
  set_header(response, "Content-Security-Policy",
             "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src "
             "'self' data: blob:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'");
  return response;
}

HttpResponse dashboard_json(uint16_t status, const Json& value) {
  return dashboard_json_text(status, json_compact(value));
}

HttpResponse dashboard_json_text(uint16_t status, std::string text) {
  HttpResponse response = json_text_response(status, std::move(text));
  return add_security_headers(response);
}

HttpResponse dashboard_error(uint16_t status, std::string_view message) {
  return dashboard_json(status, Json{{"error", message}});
}

HttpResponse ok_json() { return dashboard_json(200, Json{{"ok", true}}); }

HttpResponse ok_response(bool found) { return dashboard_json(found ? 200 : 404, Json{{"ok", true}}); }

HttpResponse png_response(std::string bytes) {
  HttpResponse response = respond_with_type(200, "image/png", std::move(bytes));
  return add_security_headers(response);
}

HttpResponse locked_response() { return dashboard_json(401, Json{{"error", "locked"}, {"locked", true}}); }

HttpResponse reverify_response() {
  return dashboard_json(403, Json{{"error", "confirm it's you first"}, {"reverify", true}});
}
