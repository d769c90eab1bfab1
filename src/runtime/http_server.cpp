// Design: one accepting loop per listener, one detached thread per accepted
// connection, at most the listener's cap of them. The accepting loop runs the
// listener's connection check first, so that a refused connection never
// takes a place; when all places are taken, the connection that has waited
// longest for a complete head is closed to make room. The connection thread reads
// a request's headers, applies the body limit and the head check, reads the
// body, runs the handler under a guard and writes the answer, then waits for
// the connection's next request. Every socket read and write waits for
// readiness with a bound, and a body has an overall deadline, so an idle,
// slow or vanished client ends its thread instead of holding it forever; a
// body takes memory only as its bytes arrive.
#include "runtime/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "os/file.h"
#include "os/socket.h"
#include "os/thread.h"
#include "runtime/app.h"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Request line and headers together; larger ones are refused as malformed.
constexpr size_t request_header_limit = 64 * 1024;
// Bytes handed to the kernel per call when a file range is sent.
constexpr size_t file_piece_bytes = 8 * 1024 * 1024;
// Pause after an accept failure that may pass (descriptors or memory short).
constexpr milliseconds accept_retry_pause{100};
// After a refused request the unread rest of it is drained this long, so
// that closing does not reset the connection before the client saw the answer.
constexpr milliseconds refusal_drain_time{1000};
constexpr size_t refusal_drain_bytes = 4 * 1024 * 1024;
// A connection over the cap is read away on the accepting thread: less.
constexpr size_t turn_away_drain_bytes = 64 * 1024;
constexpr std::string_view server_software = "velmor";

// A connected socket in non-blocking mode whose reads and writes wait for
// readiness only as long as the current limits allow. Beast's synchronous
// algorithms use it as their stream; a wait that runs out fails the
// operation with beast::error::timeout.
class TimedSocket {
 public:
  explicit TimedSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  // Each read waits at most `pause` for bytes, and never past the deadline.
  void limit_reads(milliseconds pause, std::optional<Clock::time_point> deadline = std::nullopt) {
    read_pause_ = pause;
    read_deadline_ = deadline;
  }
  void limit_writes(milliseconds pause) { write_pause_ = pause; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t count = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return count;
      if (!await(wait_readable, read_wait())) return fail_timeout(ec);
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t count = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return count;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t count = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return count;
      if (!wait_until_writable()) return fail_timeout(ec);
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t count = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return count;
  }

  bool wait_until_writable() { return await(wait_writable, write_pause_); }
  int fd() { return socket_.native_handle(); }
  tcp::socket& socket() { return socket_; }

 private:
  milliseconds read_wait() const {
    if (!read_deadline_) return read_pause_;
    auto left = std::chrono::duration_cast<milliseconds>(*read_deadline_ - Clock::now());
    return std::clamp(left, milliseconds(0), read_pause_);
  }
  bool await(Readiness (*wait)(int, milliseconds), milliseconds limit) {
    return wait(socket_.native_handle(), limit) == Readiness::ready;
  }
  static size_t fail_timeout(beast::error_code& ec) {
    ec = beast::error::timeout;
    return 0;
  }

  tcp::socket socket_;
  milliseconds read_pause_{0};
  std::optional<Clock::time_point> read_deadline_;
  milliseconds write_pause_{0};
};

// The places of one listener's connections (those with a thread, or about to
// get one), and since when each waits for a request head. A connection that
// has waited longest gives its place up to a newcomer when all are taken, so
// that connections which send nothing cannot keep a real request out.
class ConnectionPlaces {
 public:
  struct Place {
    Place(int socket_fd, int64_t since) : fd(socket_fd), waiting_since(since) {}
    const int fd;
    // Steady-clock nanoseconds since the connection waits for a head; 0 while
    // it works on a request; `evicted_mark` once its place was taken.
    std::atomic<int64_t> waiting_since;
    bool evicted = false;  // guarded by the places' lock
  };
  using Handle = std::list<Place>::iterator;
  static constexpr int64_t evicted_mark = -1;

  // A place for the connection on fd, waiting from now; when all `cap` are
  // taken, the longest waiting connection is shut down and leaves its place.
  // None when every place holds a connection at work on a request.
  std::optional<Handle> take(int fd, size_t cap) {
    std::lock_guard guard(lock_);
    if (places_.size() - evicted_ >= cap && !evict_longest_waiting()) return std::nullopt;
    places_.emplace_back(fd, waiting_now());
    return std::prev(places_.end());
  }
  // Called before the connection's socket closes.
  void give_back(Handle place) {
    std::lock_guard guard(lock_);
    if (place->evicted) --evicted_;
    places_.erase(place);
  }

  static int64_t waiting_now() {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    return std::max<int64_t>(since.count(), 1);
  }

 private:
  bool evict_longest_waiting() {
    for (;;) {
      Place* oldest = nullptr;
      int64_t oldest_since = 0;
      for (Place& place : places_) {
        int64_t since = place.waiting_since.load();
        if (!place.evicted && since > 0 && (!oldest || since < oldest_since)) {
          oldest = &place;
          oldest_since = since;
        }
      }
      if (!oldest) return false;
      // Lost only to the connection itself, which has just read a head.
      if (!oldest->waiting_since.compare_exchange_strong(oldest_since, evicted_mark)) continue;
      oldest->evicted = true;
      ++evicted_;
      shutdown_socket(oldest->fd);  // its thread wakes, ends and gives the place back
      return true;
    }
  }

  std::mutex lock_;  // guards the list and each place's `evicted`
  std::list<Place> places_;
  size_t evicted_ = 0;  // places whose connection was shut down and has not ended yet
};

// What every connection of one listener shares. Connections hold it, so it
// outlives the server object when they do.
struct ListenerShared {
  std::shared_ptr<asio::io_context> io;
  HttpHandler handler;
  HttpHeadCheck head_check;
  HttpConnectionCheck connection_check;
  HttpTimeouts timeouts;
  HttpListenerLimits limits;
  mutable ConnectionPlaces places;
  // Set while connections are turned away, so that a flood logs one line.
  mutable std::atomic<bool> turning_away{false};
};

// A request body held as a string that grows as its bytes arrive, never
// beyond the declared length. Beast's string body reserves the whole declared
// length before the first byte, so a caller could pin memory it never sends.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
      // The parser's body limit has refused anything longer already.
      declared_ = length ? *length : max_request_body;
      ec = {};
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      const size_t extra = beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (size + extra > body_.capacity()) {
        // Doubling keeps the copies few; the declared length caps the growth.
        size_t doubled = std::max<size_t>(2 * body_.capacity(), 64 * 1024);
        body_.reserve(std::max<size_t>(size + extra, std::min<uint64_t>(doubled, declared_)));
      }
      body_.resize(size + extra);
      asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    uint64_t declared_ = 0;
  };
};

using RequestParser = http::request_parser<GrowingStringBody>;

// The request being answered: its parsed head and what the answer depends on.
struct PendingRequest {
  RequestParser& parser;
  bool head = false;
  bool keep_alive = false;
  unsigned version = 11;
};

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A header name or value goes out only when every byte is printable ASCII:
// a line break would let the value start a header or body of its own.
bool is_sendable_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The IMF-fixdate form of the current time, computed once a second per thread.
const std::string& http_date_now() {
  thread_local std::string text;
  thread_local int64_t second = -1;
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  if (now.time_since_epoch().count() == second) return text;
  second = now.time_since_epoch().count();
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  static constexpr std::array<const char*, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                day_names[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                month_names[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  text = buffer;
  return text;
}

bool status_has_body(unsigned status) { return status / 100 != 1 && status != 204 && status != 304; }

// The answer's head: the handler's sendable headers in order, then the
// framing, which belongs to the server alone.
template <class Body>
http::response<Body> answer_head(unsigned status,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 uint64_t length, const PendingRequest& request) {
  http::response<Body> message;
  message.result(status);
  message.version(request.version);
  for (const auto& [name, value] : headers) {
    if (!name.empty() && is_sendable_header_text(name) && is_sendable_header_text(value))
      message.insert(name, value);
  }
  if (message.find(http::field::date) == message.end()) message.set(http::field::date, http_date_now());
  if (message.find(http::field::server) == message.end()) message.set(http::field::server, server_software);
  message.erase(http::field::transfer_encoding);
  message.erase(http::field::content_length);
  if (status_has_body(status)) message.set(http::field::content_length, std::to_string(length));
  message.keep_alive(request.keep_alive);
  return message;
}

bool is_transient_accept_error(const beast::error_code& ec) {
  using boost::system::errc::errc_t;
  namespace errc = boost::system::errc;
  static constexpr errc_t transient[] = {errc::too_many_files_open,
                                         errc::too_many_files_open_in_system,
                                         errc::no_buffer_space,
                                         errc::not_enough_memory,
                                         errc::connection_aborted,
                                         errc::interrupted,
                                         errc::protocol_error,
                                         errc::operation_would_block,
                                         errc::resource_unavailable_try_again,
                                         errc::operation_not_permitted,
                                         errc::network_down,
                                         errc::network_unreachable,
                                         errc::host_unreachable,
                                         errc::timed_out,
                                         errc::connection_reset};
  return std::any_of(std::begin(transient), std::end(transient),
                     [&](errc_t code) { return ec == errc::make_error_condition(code); });
}

// A parse failure of the request line or headers, as opposed to a client
// that went away or stayed silent.
bool is_malformed_request(const beast::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// A request line and headers with more than one Host: which of them names
// the server is anybody's guess, so the request is malformed (RFC 9112 3.2).
bool has_several_hosts(const RequestParser::value_type& message) {
  return message.count(http::field::host) > 1;
}

// A connection's place under the listener's cap, given back when dropped.
class PlaceHold {
 public:
  PlaceHold(ConnectionPlaces& places, ConnectionPlaces::Handle place) : places_(places), place_(place) {}
  ~PlaceHold() { places_.give_back(place_); }
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;

  // From here on the connection waits for its next request's head.
  void wait_for_head() { place_->waiting_since.store(ConnectionPlaces::waiting_now()); }
  // The head is complete; false when the place was given to another
  // connection meanwhile (this one is shut down already).
  bool head_arrived() { return place_->waiting_since.exchange(0) != ConnectionPlaces::evicted_mark; }

 private:
  ConnectionPlaces& places_;
  ConnectionPlaces::Handle place_;
};

class Connection {
 public:
  // The connection's place under the cap is taken already.
  Connection(tcp::socket socket, std::shared_ptr<const ListenerShared> shared, ConnectionPlaces::Handle place)
      : shared_(std::move(shared)), stream_(std::move(socket)), place_(shared_->places, place) {
    stream_.limit_writes(shared_->timeouts.write_progress);
  }

  void run() {
    try {
      serve_requests_in_turn();
    } catch (...) {
      // Nothing can be answered any more; dropping the connection is all.
    }
  }

 private:
  void serve_requests_in_turn() {
    const HttpTimeouts& timeouts = shared_->timeouts;
    for (bool first = true;; first = false) {
      if (!first) place_.wait_for_head();
      if (buffer_.size() == 0 && !await_request(first ? timeouts.header : timeouts.keep_alive_idle)) return;
      RequestParser parser;
      parser.header_limit(request_header_limit);
      // The declared length is checked by hand, after the head is read.
      parser.body_limit(std::numeric_limits<uint64_t>::max());
      stream_.limit_reads(timeouts.header, Clock::now() + timeouts.header);
      beast::error_code ec;
      http::read_header(stream_, buffer_, parser, ec);
      if (ec) {
        if (is_malformed_request(ec)) {
          PendingRequest refused{parser};
          refuse(refused, error_response(400, "bad request"));
        }
        return;
      }
      if (!place_.head_arrived()) return;
      const auto& message = parser.get();
      PendingRequest request{parser, ascii_upper(message.method_string()) == "HEAD", message.keep_alive(),
                             message.version()};
      if (has_several_hosts(message)) {
        refuse(request, error_response(400, "bad request"));
        return;
      }
      if (!http_request_worker(request)) return;
    }
  }

  // Waits for the first bytes of the next request; false when none came.
  bool await_request(milliseconds limit) {
    stream_.limit_reads(limit);
    beast::error_code ec;
    size_t count = stream_.read_some(buffer_.prepare(16 * 1024), ec);
    if (ec) return false;
    buffer_.commit(count);
    return true;
  }

  // Handles one request whose headers have been read; false when the
  // connection must end afterwards.
  bool http_request_worker(PendingRequest& request) {
    RequestParser& parser = request.parser;
    std::optional<uint64_t> declared;
    if (auto length = parser.content_length()) declared = *length;
    if (declared && *declared > max_request_body) {
      refuse(request, error_response(413, "request too large"));
      return false;
    }
    HttpRequest http_request = request_from_head(parser.get());
    const std::string label = http_request.method + " " + http_request.path;
    if (shared_->head_check) {
      std::optional<HttpResponse> refusal = call_guarded([&] { return shared_->head_check(http_request); });
      if (refusal) {
        log_refused(label, refusal->status);
        refuse(request, std::move(*refusal));
        return false;
      }
    }
    if (!parser.is_done()) {
      const auto& message = parser.get();
      if (message.version() >= 11 && ascii_iequals(message[http::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        asio::write(stream_, asio::buffer(go_on.data(), go_on.size()), ec);
        if (ec) return false;
      }
      parser.body_limit(max_request_body);
      stream_.limit_reads(shared_->timeouts.body_progress, Clock::now() + body_time(declared));
      beast::error_code ec;
      http::read(stream_, buffer_, parser, ec);
      if (ec) {
        refuse(request, error_response(400, "bad body"));
        return false;
      }
    }

    http_request.body = std::move(parser.get().body());
    std::optional<HttpResponse> response =
        call_guarded([&] { return shared_->handler(std::move(http_request)); });
    log_refused(label, response->status);
    return send_response(request, std::move(*response));
  }

  // The time a body of the declared length (none: chunked) may take in all.
  milliseconds body_time(std::optional<uint64_t> declared) const {
    const HttpTimeouts& timeouts = shared_->timeouts;
    const uint64_t length = declared.value_or(max_request_body);
    const uint64_t rate = std::max<uint64_t>(timeouts.body_min_bytes_per_second, 1);
    // Whole milliseconds, rounded up; the length is at most max_request_body, so this cannot overflow.
    return timeouts.body_base + milliseconds((length * 1000 + rate - 1) / rate);
  }

  HttpRequest request_from_head(const RequestParser::value_type& message) {
    HttpRequest http_request;
    http_request.method = ascii_upper(message.method_string());
    std::string_view target = message.target();
    size_t question = target.find('?');
    http_request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) http_request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) http_request.headers[ascii_lower(field.name_string())] = field.value();
    http_request.via_relay = false;
    return http_request;
  }

  static void log_refused(const std::string& label, uint16_t status) {
    if (status >= 400) log_line("http \"" + label + "\" " + std::to_string(status));
  }

  // Runs the handler or the head check: an escaping failure or an impossible
  // status becomes 500 "internal error".
  template <class Call>
  static std::optional<HttpResponse> call_guarded(const Call& call) {
    try {
      std::optional<HttpResponse> response = call();
      if (response && (response->status < 100 || response->status > 999))
        return error_response(500, "internal error");
      return response;
    } catch (...) {
      return error_response(500, "internal error");
    }
  }

  // Writes the answer; false when the connection must end afterwards.
  bool send_response(const PendingRequest& request, HttpResponse response) {
    if (auto* range = std::get_if<FileRange>(&response.body)) {
      return send_file_range(request, response, *range);
    }
    std::string& bytes = std::get<std::string>(response.body);
    auto message = answer_head<http::string_body>(response.status, response.headers, bytes.size(), request);
    if (!request.head && status_has_body(response.status)) message.body() = std::move(bytes);
    beast::error_code ec;
    http::write(stream_, message, ec);
    return !ec && request.keep_alive;
  }

  bool send_file_range(const PendingRequest& request, const HttpResponse& response, const FileRange& range) {
    auto file = ReadOnlyFile::open_at(range.path, range.offset);
    beast::error_code ec;
    if (!file) {
      auto failure = answer_head<http::empty_body>(500, {}, 0, request);
      http::write(stream_, failure, ec);
      return !ec && request.keep_alive;
    }
    auto head = answer_head<http::empty_body>(response.status, response.headers, range.length, request);
    http::write(stream_, head, ec);
    if (ec) return false;
    if (request.head || !status_has_body(response.status)) return request.keep_alive;
    for (uint64_t left = range.length; left > 0;) {
      FileSendResult piece =
          send_file_piece(stream_.fd(), file->fd(), std::min<uint64_t>(left, file_piece_bytes));
      switch (piece.kind) {
        case FileSendResult::Kind::sent:
          left -= piece.bytes;
          break;
        case FileSendResult::Kind::would_block:
          if (!stream_.wait_until_writable()) return false;
          break;
        case FileSendResult::Kind::end_of_file:  // the file shrank: the answer is short, so end it here
        case FileSendResult::Kind::failed:
          return false;
      }
    }
    return request.keep_alive;
  }

  // Answers a request that is refused before its end was read, then closes
  // the connection: the rest of that request would be taken for the next one.
  void refuse(PendingRequest& request, HttpResponse answer) {
    request.keep_alive = false;
    send_response(request, std::move(answer));
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.limit_reads(refusal_drain_time, Clock::now() + refusal_drain_time);
    std::array<char, 16 * 1024> scratch;
    for (size_t drained = 0; !ec && drained < refusal_drain_bytes;) {
      drained += stream_.read_some(asio::buffer(scratch), ec);
    }
  }

  // Declared first so that the I/O context outlives the socket.
  std::shared_ptr<const ListenerShared> shared_;
  TimedSocket stream_;
  // Given back before the socket closes, so that an eviction never shuts
  // down a descriptor that has been reused.
  PlaceHold place_;
  beast::flat_buffer buffer_;
};

// Answers a connection beyond the cap on the accepting thread, which must
// not wait for it: what the socket takes at once of the 503 is sent, what the
// client sent already is read away (so that closing does not reset the
// connection before the answer is seen), and the socket closes.
void turn_away(tcp::socket socket) {
  TimedSocket stream(std::move(socket));
  stream.limit_writes(milliseconds(0));
  RequestParser unread;
  PendingRequest request{unread};
  HttpResponse busy = error_response(503, "too many connections");
  std::string& text = std::get<std::string>(busy.body);
  auto message = answer_head<http::string_body>(busy.status, busy.headers, text.size(), request);
  message.body() = std::move(text);
  beast::error_code ec;
  http::write(stream, message, ec);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.limit_reads(milliseconds(0));
  std::array<char, 16 * 1024> scratch;
  for (size_t drained = 0; !ec && drained < turn_away_drain_bytes;) {
    drained += stream.read_some(asio::buffer(scratch), ec);
  }
}

class BeastHttpServer final : public HttpServer {
 public:
  BeastHttpServer(std::shared_ptr<asio::io_context> io, tcp::acceptor acceptor, const HttpTimeouts& timeouts,
                  const HttpListenerLimits& limits)
      : io_(std::move(io)), acceptor_(std::move(acceptor)), timeouts_(timeouts), limits_(limits) {
    port_ = acceptor_.local_endpoint().port();
  }
  ~BeastHttpServer() override {
    beast::error_code ec;
    acceptor_.close(ec);
  }

  uint16_t port() const override { return port_; }

  void close() override {
    std::lock_guard guard(acceptor_lock_);
    closing_ = true;
    if (acceptor_.is_open()) shutdown_socket(acceptor_.native_handle());
  }

 private:
  void serve(const HttpHandler& handler, const HttpHeadCheck& head_check,
             const HttpConnectionCheck& connection_check) override {
    auto shared = std::make_shared<const ListenerShared>(io_, handler, head_check, connection_check,
                                                         timeouts_, limits_);
    for (;;) {
      tcp::socket socket(*io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (closing_) break;
      if (!ec) {
        start_connection(std::move(socket), shared);
      } else if (is_transient_accept_error(ec)) {
        std::this_thread::sleep_for(accept_retry_pause);
      } else {
        break;
      }
    }
    std::lock_guard guard(acceptor_lock_);
    beast::error_code ec;
    acceptor_.close(ec);
  }

  static void start_connection(tcp::socket socket, const std::shared_ptr<const ListenerShared>& shared) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    if (ec) return;
    if (shared->connection_check && !connection_admitted(*shared, socket)) return;  // closed unread
    const size_t cap = shared->limits.max_connections;
    auto place = shared->places.take(socket.native_handle(), cap);
    if (!place) {
      if (!shared->turning_away.exchange(true)) {
        log_line("http: " + std::to_string(cap) + " connections open; new ones are refused");
      }
      turn_away(std::move(socket));
      return;
    }
    shared->turning_away = false;
    auto connection = std::make_shared<Connection>(std::move(socket), shared, *place);
    // Without a thread the connection cannot be served; it is closed, and
    // the pause gives the system a moment to recover.
    if (!start_detached_thread([connection] { connection->run(); }, connection_stack_bytes)) {
      std::this_thread::sleep_for(accept_retry_pause);
    }
  }

  // The connection check on the socket's two ends, under the failure guard:
  // a check that fails, or ends the system cannot name, refuse.
  static bool connection_admitted(const ListenerShared& shared, const tcp::socket& socket) {
    beast::error_code peer_error, local_error;
    auto peer = socket.remote_endpoint(peer_error);
    auto local = socket.local_endpoint(local_error);
    if (peer_error || local_error) return false;
    try {
      return shared.connection_check({peer.address().to_string(), peer.port()},
                                     {local.address().to_string(), local.port()});
    } catch (...) {
      return false;
    }
  }

  std::shared_ptr<asio::io_context> io_;
  std::mutex acceptor_lock_;  // guards closing the acceptor against close()
  tcp::acceptor acceptor_;
  HttpTimeouts timeouts_;
  HttpListenerLimits limits_;
  uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
};
}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::open(const std::string& host, uint16_t port,
                                                     const HttpTimeouts& timeouts,
                                                     const HttpListenerLimits& limits) {
  auto io = std::make_shared<asio::io_context>();
  beast::error_code ec;
  tcp::resolver resolver(*io);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(*io);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
      return std::unique_ptr<HttpServer>(new BeastHttpServer(io, std::move(acceptor), timeouts, limits));
  }
  return fail(ec ? ec.message() : "no address for " + host);
}

void serve_requests(HttpServer& server, const HttpHandler& handler, const HttpHeadCheck& head_check,
                    const HttpConnectionCheck& connection_check) {
  server.serve(handler, head_check, connection_check);
}
