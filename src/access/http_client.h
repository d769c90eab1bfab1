// The outgoing HTTP client: one configured agent per piece of work, used by
// the thread that made it (the Access key fetch, setup, `velmor client`).
// Built on libcurl. Redirects are followed only to https (plain http only to a
// loopback host), and credential headers never cross a change of origin.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAgentOptions {
  long timeout_seconds = 30;          // the whole request: connect, send, answer
  long connect_timeout_seconds = 30;  // bounded by timeout_seconds as well
  int max_redirects = 5;
  // A PEM file of certificates trusted in place of the system's store (a test
  // server's own CA); the system's store when empty.
  std::string ca_file;
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, "Range: bytes=<from>-" included. Authorization, Cookie and
  // Proxy-Authorization, and any header named in credential_headers, are sent
  // only to the origin of `url`.
  HeaderList headers;
  std::vector<std::string> credential_headers;
  std::optional<std::string> body;
  // When set, the answer body is handed over piece by piece instead of being
  // collected; returning false stops the transfer (a transport failure).
  std::function<bool(std::string_view)> on_body;
};

struct HttpAnswer {
  uint16_t status = 0;
  HeaderList headers;  // of the final answer, names in lower case
  std::string body;    // empty when on_body took the bytes
  std::string url;     // the address that gave the final answer
};

// The outcome of one request: an answer below 400; a status failure, which
// keeps the answer and reads "<address>: status code <n>"; or a transport
// failure (lookup, connect, TLS, time-out, redirect refused or too many,
// malformed answer) with a describing text and no answer.
struct HttpOutcome {
  std::optional<HttpAnswer> answer;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  bool is_status_failure() const { return !error.empty() && answer.has_value(); }
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options) : options_(std::move(options)) {}
  // Sends the request and follows redirects. A client that cannot be set up
  // gives the transport failure "system TLS".
  HttpOutcome send(const OutgoingRequest& request) const;
  HttpOutcome get(std::string url, HeaderList headers = {}) const;
  const HttpAgentOptions& options() const { return options_; }

 private:
  HttpAgentOptions options_;
};

// An agent with the shared settings and the given whole-request time-out.
HttpAgent http_agent(long timeout_seconds);

// True for http/https addresses whose host is localhost, 127.0.0.0/8 or [::1].
bool is_loopback_url(std::string_view url);
// "<scheme>://<host>:<port>" in lower case, the default port filled in; empty
// when the address cannot be parsed.
std::string url_origin(std::string_view url);
