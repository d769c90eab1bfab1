/*
 * Builds the dashboard's JSON and PNG answers and serves the upload piece route. The JSON helpers
 * all end in dashboard_json_text, which like png_response adds the security headers last, so a new
 * helper built on either gets them too. The upload route takes job and offset from the query and
 * leaves the piece itself to handle_upload_chunk.
 */
#include "dashboard/answers.h"

#include <charconv>

#include "jobs/api.h"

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

// The parse must use up the whole text: "12" gives 12, while "12a" stops early and gives none. A
// sign or a leading space is refused too, and 18446744073709551616, one past the largest value,
// fails as out of range.
std::optional<uint64_t> unsigned_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `headers` decides only how the bad job answer is built. A missing offset and a malformed one
// both reach the handler as none, so it cannot tell them apart.
HttpResponse upload_chunk_route(const HttpRequest& request, SecurityHeaders headers) {
  auto job = query_param(request.query, "job");
  if (!job || !is_job_id(*job)) {
    return headers == SecurityHeaders::added ? dashboard_error(400, "bad job") : error_response(400, "bad job");
  }
  auto offset_text = query_param(request.query, "offset");
  std::optional<uint64_t> offset = offset_text ? unsigned_number(*offset_text) : std::nullopt;
  return handle_upload_chunk(*job, offset, request.body);
}
