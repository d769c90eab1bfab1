/*
 * Reads the parts of an HTTP request and builds the responses to it. The readers copy what they
 * find into strings of their own, and most of them report a missing part as an empty value. JSON
 * answers pass through one chain, from an error message to a JSON value to its text, so they all
 * leave with the same content type and are marked as not to be stored.
 */
#include "base/http.h"

namespace {
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

// The first piece with that name and an equals sign wins; a bare name without one is skipped. The
// value is returned without percent-decoding and keeps later equals signs: t=a=b gives a=b for t.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
      return std::string(piece.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The map is searched for the exact key, so the name must be given in lower case. An absent header
// and an empty one look the same.
std::string header_value(const HttpRequest& request, std::string_view lower_name) {
  auto it = request.headers.find(std::string(lower_name));
  return it == request.headers.end() ? std::string() : it->second;
}

std::string bearer_token(const HttpRequest& request) {
  std::string value = header_value(request, "authorization");
  // Eight characters are the shortest usable value: the scheme, one space and one character. The
  // size test also guards the read of value[6].
  if (value.size() < 8 || !iequals(std::string_view(value).substr(0, 6), "bearer") || value[6] != ' ') {
    return "";
  }
  return std::string(trim_white(std::string_view(value).substr(7)));
}

// Empty segments are dropped, so /a//b/ gives a and b, and both "" and "/" give an empty list.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

Result<Json> read_json_body(const HttpRequest& request, size_t limit, bool require_json_type) {
  // A body of exactly limit bytes is accepted. The size is tested before parsing, so the parser
  // never gets a larger text.
  if (request.body.empty() || request.body.size() > limit) return fail("bad body size");
  // Compared as a prefix, so a charset parameter after the type is accepted.
  if (require_json_type && !header_value(request, "content-type").starts_with("application/json")) {
    return fail("json required");
  }
  return parse_json_text(request.body);
}

HttpResponse respond_with_type(uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

HttpResponse json_response(uint16_t status, const Json& value) {
  return json_text_response(status, json_compact(value));
}

// The text goes out as it stands, so it must already be valid JSON.
HttpResponse json_text_response(uint16_t status, std::string text) {
  HttpResponse response = respond_with_type(status, "application/json", std::move(text));
  set_header(response, "Cache-Control", "no-store");
  return response;
}

HttpResponse error_response(uint16_t status, std::string_view message) {
  return json_response(status, Json{{"error", message}});
}

// Replaces the value of the first header whose name matches in any letter case, keeping that
// header's spelling, and appends one only when none matches.
HttpResponse& set_header(HttpResponse& response, std::string_view name, std::string_view value) {
  for (auto& [existing_name, existing_value] : response.headers) {
    if (iequals(existing_name, name)) {
      existing_value = value;
      return response;
    }
  }
  response.headers.emplace_back(std::string(name), std::string(value));
  return response;
}

std::string device_name_from_ua(std::string_view user_agent) {
  auto has = [&](std::string_view part) { return user_agent.find(part) != std::string_view::npos; };
  std::string_view device = has("iPhone")      ? "iPhone"
                            : has("iPad")      ? "iPad"
                            : has("Android")   ? "Android"
                            : has("Macintosh") ? "Mac"
                            : has("Windows")   ? "Windows"
                                               : "Device";
  // The order matters: Edge also names Chrome and Safari in its user agent, and Chrome names
  // Safari, so the more specific marks are tested first.
  std::string_view browser = has("Edg/")                        ? "Edge"
                             : has("Chrome/") || has("CriOS")   ? "Chrome"
                             : has("Firefox")                   ? "Firefox"
                             : has("Safari")                    ? "Safari"
                                                                : "";
  // Trimming removes the space left over when no browser was recognised, so an unknown agent gives
  // plain "Device".
  return std::string(trim_white(std::string(device) + " " + std::string(browser)));
}
