/*
 * Speaks HTTP/1.1 over a non-blocking socket, with each wait bounded by a time limit. Reads go
 * through fill, which appends whatever arrived to pending_; read_response, read_for and
 * closed_by_server then take their bytes from that buffer. Bytes past the end of one response stay
 * there for the next read, so pipelined answers can be read one by one.
 */
#include "support/raw_http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "base/util.h"
#include "os/socket.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct RawHttpClient::Socket {
  asio::io_context io;
  tcp::socket socket{io};
};

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == ascii_lower(name)) return value;
  }
  return "";
}

bool RawResponse::has_header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (ascii_lower(entry.first) == ascii_lower(name)) return true;
  }
  return false;
}

RawHttpClient::RawHttpClient() : socket_(std::make_unique<Socket>()) { socket_->socket.open(tcp::v4()); }

RawHttpClient::RawHttpClient(uint16_t port) : RawHttpClient() {
  if (!connect(port)) throw std::runtime_error("cannot connect");
}

bool RawHttpClient::connect(uint16_t port) {
  boost::system::error_code ec;
  socket_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  // Only the connect itself blocks. Afterwards send and fill depend on would_block to get to their
  // timed waits; on a blocking socket a silent server would hang them.
  if (!ec) socket_->socket.non_blocking(true, ec);
  return !ec;
}

RawHttpClient::~RawHttpClient() = default;

uint16_t RawHttpClient::local_port() const {
  boost::system::error_code ec;
  auto end = socket_->socket.local_endpoint(ec);
  return ec ? 0 : end.port();
}

bool RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code ec;
    size_t sent = socket_->socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block) {
      // The 10 seconds start again after each partial write, so they limit a stall and not the
      // whole send.
      if (wait_writable(socket_->socket.native_handle(), std::chrono::seconds(10)) != Readiness::ready)
        return false;
      continue;
    }
    if (ec) return false;
    bytes.remove_prefix(sent);
  }
  return true;
}

// Tries to read before it looks at the deadline, so bytes that have already arrived are delivered
// even when no time is left. An error other than would_block, a reset as well as an orderly end,
// counts as closed.
RawHttpClient::Fill RawHttpClient::fill(Clock::time_point deadline) {
  char buffer[64 * 1024];
  for (;;) {
    boost::system::error_code ec;
    size_t count = socket_->socket.read_some(asio::buffer(buffer), ec);
    if (!ec) {
      pending_.append(buffer, count);
      return Fill::more;
    }
    if (ec != asio::error::would_block) return Fill::closed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fill::timed_out;
    // Other results go back to read_some, which then returns the data or the error.
    if (wait_readable(socket_->socket.native_handle(), left) == Readiness::timed_out) return Fill::timed_out;
  }
}

std::optional<RawResponse> RawHttpClient::read_response(bool head_request,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t end;
  // The buffer is searched before the first read, because an earlier call may have left a whole
  // head in it.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::more) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  RawResponse response;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and has three digits, so 12 characters are
  // the least that can hold it.
  if (status_line.size() < 12) return std::nullopt;
  response.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    // The head was cut before its final CRLF, so the last header line has no terminator and npos
    // ends the loop after it.
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value_start == std::string::npos ? "" : line.substr(value_start));
  }
  // These answers carry no body even when they announce a Content-Length; waiting for one would
  // run into the time-out.
  bool has_body =
      !head_request && response.status / 100 != 1 && response.status != 204 && response.status != 304;
  // Without a Content-Length the length is 0, and whatever follows the head stays in pending_.
  size_t length =
      has_body && response.has_header("content-length") ? std::stoull(response.header("content-length")) : 0;
  while (pending_.size() < length) {
    if (fill(deadline) != Fill::more) {
      response.body = std::move(pending_);  // short: the caller sees fewer bytes than announced
      pending_.clear();
      return response;
    }
  }
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

std::string RawHttpClient::read_for(std::chrono::milliseconds time) {
  const auto deadline = Clock::now() + time;
  while (fill(deadline) == Fill::more) {
  }
  return std::exchange(pending_, std::string());
}

bool RawHttpClient::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Fill result = fill(deadline);
    // Dropped on each round so that a server which keeps sending does not grow the buffer.
    pending_.clear();
    if (result == Fill::closed) return true;
    if (result == Fill::timed_out) return false;
  }
}

std::string http_request_text(std::string_view method, std::string_view target,
                              std::string_view extra_headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  text.append(extra_headers);
  // An empty body gets no Content-Length, which leaves a test free to put its own in the extra
  // headers.
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}
