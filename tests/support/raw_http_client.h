// A raw HTTP/1.1 client over one loopback TCP connection, for tests that need
// control of every byte sent and a look at every byte received. Every read
// waits at most its time-out, so a server that misbehaves fails the test
// instead of hanging it. One thread uses a client at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // The first header of that name (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class RawHttpClient {
 public:
  // A socket that is not connected yet.
  RawHttpClient();
  explicit RawHttpClient(uint16_t port);  // throws when it cannot connect
  // Connects to 127.0.0.1:port with the socket already made; false on failure.
  bool connect(uint16_t port);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  // The port of the client's own end (0 before it is bound).
  uint16_t local_port() const;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes);
  // Reads one answer head and, unless the request was HEAD, a body of its
  // Content-Length. None when the connection ended or the time ran out first.
  std::optional<RawResponse> read_response(bool head_request = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whatever arrives within the time (also what is left over from earlier reads).
  std::string read_for(std::chrono::milliseconds time);
  // True when the server ends the connection within the time-out; bytes
  // that arrive before the end are discarded.
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  enum class Fill { more, closed, timed_out };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host header and the extra header lines
// (each ending in CRLF) and body given.
std::string http_request_text(std::string_view method, std::string_view target,
                              std::string_view extra_headers = "", std::string_view body = "");
