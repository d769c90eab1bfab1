// The HTTP/1.1 listeners: a bound loopback server, and the serve loop that
// runs each connection on a thread of its own, where every request gets the
// body limit, the listener's head check, the failure guard and the
// refused-request log line. Wire types stay in http_server.cpp; callers see
// only HttpRequest/HttpResponse.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http.h"

// How long a connection may keep the server waiting before it is dropped.
struct HttpTimeouts {
  // From a request's first byte to the end of its headers (and for the
  // first byte of a connection's first request).
  std::chrono::milliseconds header{30'000};
  // Longest pause between two pieces of a request body.
  std::chrono::milliseconds body_progress{30'000};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds keep_alive_idle{60'000};
  // Longest pause of a client that does not take the answer's bytes.
  std::chrono::milliseconds write_progress{60'000};
  // A whole body must arrive within body_base plus its declared length at
  // body_min_bytes_per_second (a chunked body counts as max_request_body),
  // however steadily its pieces come: 60 s + 32 KiB/s lets the largest body
  // take about 18 minutes, a line of 256 kbit/s.
  std::chrono::milliseconds body_base{60'000};
  uint64_t body_min_bytes_per_second = 32 * 1024;
};

// How much of the machine one listener may hold.
struct HttpListenerLimits {
  // Connections open at once, each with its thread. When all are taken, a
  // new one closes the connection that has waited longest for a complete
  // request head and takes its place; when every one is at work on a
  // request, the new one is answered 503 "too many connections" and closed.
  // 512 threads reserve 1 GiB of address space for their stacks.
  size_t max_connections = 512;
};

// Stack of each connection thread, which also runs the handler.
inline constexpr size_t connection_stack_bytes = 2 * 1024 * 1024;

class HttpServer {
 public:
  // Binds and listens on host:port (port 0 picks a free one); a host name is
  // resolved and the first address that binds is used. The error is the
  // system's message.
  static Result<std::unique_ptr<HttpServer>> open(const std::string& host, uint16_t port,
                                                  const HttpTimeouts& timeouts = {},
                                                  const HttpListenerLimits& limits = {});
  virtual ~HttpServer() = default;
  virtual uint16_t port() const = 0;
  // Stops listening; serve_requests then returns. Any thread may call it.
  virtual void close() = 0;

 protected:
  HttpServer() = default;

 private:
  friend void serve_requests(HttpServer& server, const HttpHandler& handler, const HttpHeadCheck& head_check,
                             const HttpConnectionCheck& connection_check);
  virtual void serve(const HttpHandler& handler, const HttpHeadCheck& head_check,
                     const HttpConnectionCheck& connection_check) = 0;
};

// Serves requests with the handler until the listener fails or is closed,
// then closes the listener. Connections already open go on until they end.
// The connection check, when given, runs on the accepting thread for each
// new connection; one it refuses is closed unread. The head check, when
// given, sees each request once its head is read: a refusal is sent at once,
// without reading the body (and without "100 Continue"), and the connection
// closes. The head check and the handler run under the failure guard, and
// both refusals are logged alike. A request with more than one Host header
// is answered 400 "bad request" before either sees it.
void serve_requests(HttpServer& server, const HttpHandler& handler, const HttpHeadCheck& head_check = nullptr,
                    const HttpConnectionCheck& connection_check = nullptr);
