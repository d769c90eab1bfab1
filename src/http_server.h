// The HTTP/1.1 listeners: a bound loopback server, and the serve loop that
// runs every request on a short-lived thread of its own with the body limit,
// the failure guard and the refused-request log line. Wire types stay in
// http_server.cpp; callers see only HttpRequest/HttpResponse.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "http.h"

class HttpServer {
 public:
  // Binds and listens on host:port (port 0 picks a free one); a host name is
  // resolved and the first address that binds is used. The error is the
  // system's message.
  static Result<std::unique_ptr<HttpServer>> open(const std::string& host, uint16_t port);
  virtual ~HttpServer() = default;
  virtual uint16_t port() const = 0;
  // Stops listening; serve_requests then returns.
  virtual void close() = 0;

 protected:
  HttpServer() = default;
};

// Serves requests with the handler until the listener fails or is closed.
void serve_requests(HttpServer& server, const HttpHandler& handler);
