// The request and answer types of every route handler, and the small helpers
// with which handlers read a request and build an answer. Handlers are plain
// functions HttpRequest -> HttpResponse; the socket side lives in
// http_server.h. Everything here is pure and thread-safe.
#pragma once
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/util.h"
#include "os/socket_owner.h"

struct HttpRequest {
  std::string method;  // ASCII upper case
  std::string path;    // target before the first '?', not decoded
  std::string query;   // raw text after the first '?'
  std::map<std::string, std::string> headers;  // lower-case name -> last value
  std::string body;
  bool via_relay = false;
  // What the listener's head check found out about the request, for the
  // handler (the API router keeps the caller it admitted, so that an Access
  // assertion is verified once); empty when no head check put anything there.
  std::any admission;
};

// A byte range of a file, read from disk while the answer is written.
struct FileRange {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using ResponseBody = std::variant<std::string, FileRange>;

struct HttpResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;
};

using HttpHandler = std::function<HttpResponse(HttpRequest)>;
// Looks at a request before its body is read (`body` is still empty): the
// answer that refuses it, or none to read the body and call the handler. It
// may leave what it found in `admission`.
using HttpHeadCheck = std::function<std::optional<HttpResponse>(HttpRequest&)>;
// Looks at a new connection's two ends before anything is read from it:
// false closes it at once, before it takes a place under the listener's cap.
using HttpConnectionCheck = std::function<bool(const TcpAddress& peer, const TcpAddress& local)>;

// Largest request body the servers accept.
inline constexpr uint64_t max_request_body = 34'603'008;

// --- reading a request ---
std::optional<std::string> query_param(std::string_view query, std::string_view name);
std::string header_value(const HttpRequest& request, std::string_view lower_name);
std::string bearer_token(const HttpRequest& request);
std::vector<std::string> split_path(std::string_view path);
Result<Json> read_json_body(const HttpRequest& request, size_t limit, bool require_json_type);

// --- building an answer ---
HttpResponse respond_with_type(uint16_t status, std::string_view content_type, std::string body);
HttpResponse json_response(uint16_t status, const Json& value);
// The same for a body that is compact JSON text already.
HttpResponse json_text_response(uint16_t status, std::string text);
HttpResponse error_response(uint16_t status, std::string_view message);
HttpResponse& set_header(HttpResponse& response, std::string_view name, std::string_view value);

// A short "<device> <browser>" label from a User-Agent text.
std::string device_name_from_ua(std::string_view user_agent);
