// The test relay's public front and name registration: "/<name>/<path>"
// requests become request pieces for that name's agent, and the answer's
// pieces an HTTP answer again. A body is read straight into its place, and
// an answer of several pieces is passed on chunk by chunk as its pieces
// arrive, as a relay would, so that benchmarks through it measure the agent.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <sstream>

#include "support/test_relay_impl.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test_relay::AgentLink;
using test_relay::lower;

namespace {

struct Front : std::enable_shared_from_this<Front> {
  static constexpr uint64_t body_limit = 64 * 1024 * 1024;
  std::shared_ptr<TestRelay::Impl> relay;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> response;
  // A streamed answer's parts waiting to be written, in order: bytes of
  // their own, or a piece's body inside the agent's message that holds it.
  struct Part {
    std::string bytes;
    std::string_view view;
    TestRelay::Impl::MessageOwner owner;
  };
  std::deque<Part> streamed;
  bool streaming_write = false;
  bool end_queued = false;  // the streamed answer's end is among them
  bool end_keep_alive = false;
  bool streamed_chunked = false;  // the answer being streamed goes in chunks
  std::string peer;

  Front(std::shared_ptr<TestRelay::Impl> owner, tcp::socket socket)
      : relay(std::move(owner)), stream(std::move(socket)) {
    beast::error_code ignored;
    peer = stream.socket().remote_endpoint(ignored).address().to_string();
    stream.socket().set_option(tcp::no_delay(true), ignored);  // an answer's end goes out at once
  }

  void read_next() {
    parser.emplace();
    parser->body_limit(body_limit);
    auto self = shared_from_this();
    http::async_read_header(stream, buffer, *parser, [self](beast::error_code error, size_t) {
      if (error) return;
      uint64_t length = self->declared_length();
      auto [link, rest] = self->route(self->parser->get().target());
      if (link && length <= body_limit) return self->forward_as_read(std::move(link), rest, length);
      http::async_read(self->stream, self->buffer, *self->parser, [self](beast::error_code error, size_t) {
        if (!error) self->handle(self->parser->release());
      });
    });
  }

  // The body length the head gives, which the parser has checked; more than
  // the limit when it gives none.
  uint64_t declared_length() const {
    std::string_view text = parser->get()[http::field::content_length];
    uint64_t length = 0;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc()) {
      return body_limit + 1;
    }
    return length;
  }

  // The PC's link and the path it is asked for: "/<name>/<path>"; "/<name>/"
  // is the PC's dashboard page, whose own requests ("/dashboard/...") carry
  // no name and go to the one PC linked. No link for "/_register".
  std::pair<std::shared_ptr<AgentLink>, std::string> route(std::string_view target) {
    if (target == "/_register") return {nullptr, ""};
    size_t slash = target.find('/', 1);
    std::string name(target.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::string rest = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    if (auto link = relay->links.find(name); link != relay->links.end()) {
      return {link->second, rest == "/" ? "/dashboard/" : rest};
    }
    if (target.starts_with("/dashboard/") && relay->links.size() == 1) {
      return {relay->links.begin()->second, std::string(target)};
    }
    return {nullptr, ""};
  }

  // A new request id, whose answer pieces come back to this connection, and
  // its first piece's own keys: method, path and headers (with the caller's
  // address in cf-connecting-ip).
  std::pair<std::string, Json> open_request(const http::request<http::string_body>& head, const std::string& rest) {
    std::string id = "r" + std::to_string(++relay->next_request);
    Json headers = Json::object();
    for (const auto& field : head) {
      std::string field_name(field.name_string());
      if (lower(field_name) == "host" || lower(field_name) == "cf-connecting-ip") continue;
      headers[field_name] = std::string(field.value());
    }
    headers["cf-connecting-ip"] = peer;
    bool keep_alive = head.keep_alive();
    relay->waiting[id] = [self = shared_from_this(), keep_alive](const Json& header, std::string_view piece_body,
                                                                 const TestRelay::Impl::MessageOwner& owner) {
      self->answer_piece(header, piece_body, owner, keep_alive);
    };
    return {id, Json{{"method", std::string(head.method_string())}, {"path", rest}, {"headers", headers}}};
  }

  // The header of request piece `index` of `count`.
  static Json piece_header(const std::string& id, size_t index, size_t count, const Json& first) {
    Json header = index == 0 ? first : Json::object();
    header["id"] = id;
    header["i"] = index;
    header["last"] = index + 1 == count;
    return header;
  }

  // A body of known length goes to the agent piece by piece as it is read,
  // each piece read straight into its message.
  void forward_as_read(std::shared_ptr<AgentLink> link, const std::string& rest, uint64_t length) {
    auto [id, first] = open_request(parser->get(), rest);
    size_t piece = relay->front_piece_bytes;
    size_t count = std::max<size_t>(1, (length + piece - 1) / piece);
    forward_piece(std::move(link), id, std::move(first), 0, count, length);
  }

  void forward_piece(std::shared_ptr<AgentLink> link, std::string id, Json first, size_t index,
                     size_t count, uint64_t left) {
    size_t size = std::min<uint64_t>(left, relay->front_piece_bytes);
    auto message = std::make_shared<std::string>(
        encode_relay_frame_with_room(piece_header(id, index, count, first), size));
    char* body = message->data() + message->size() - size;
    size_t early = asio::buffer_copy(asio::buffer(body, size), buffer.data());
    buffer.consume(early);
    auto self = shared_from_this();
    asio::async_read(stream, asio::buffer(body + early, size - early),
                     [self, link, id, first = std::move(first), index, count, left, size,
                      message](beast::error_code error, size_t) mutable {
                       if (error) return;
                       link->send(std::move(*message), true);
                       if (index + 1 < count) self->forward_piece(link, id, std::move(first), index + 1, count, left - size);
                     });
  }

  void after_answer(bool keep_alive) {
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    read_next();
  }

  void reply(unsigned status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
             bool keep_alive) {
    response = {};
    response.result(status);
    response.version(11);
    for (auto& [name, value] : headers) response.insert(name, value);
    response.body() = std::move(body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto self = shared_from_this();
    http::async_write(stream, response, [self, keep_alive](beast::error_code error, size_t) {
      self->after_answer(keep_alive && !error);
    });
  }

  // One part of a streamed answer: its head, a piece's body, a chunk's
  // framing or the end.
  void stream_out(Part part, bool end, bool keep_alive) {
    streamed.push_back(std::move(part));
    Part& added = streamed.back();
    if (!added.owner) added.view = added.bytes;
    if (end) {
      end_queued = true;
      end_keep_alive = keep_alive;
    }
    if (!streaming_write) write_streamed();
  }

  void write_streamed() {
    if (streamed.empty()) {
      streaming_write = false;
      if (std::exchange(end_queued, false)) after_answer(end_keep_alive);
      return;
    }
    streaming_write = true;
    auto self = shared_from_this();
    asio::async_write(stream, asio::buffer(streamed.front().view), [self](beast::error_code error, size_t) {
      self->streamed.pop_front();
      if (error) {
        self->streamed.clear();
        self->end_queued = false;
        self->streaming_write = false;
        return self->after_answer(false);
      }
      self->write_streamed();
    });
  }

  // An answer piece from the agent. A one-piece answer goes out whole; a
  // longer one piece by piece as the pieces arrive, with its length when its
  // Content-Range tells it, else chunked.
  void answer_piece(const Json& header, std::string_view piece_body, const TestRelay::Impl::MessageOwner& owner,
                    bool keep_alive) {
    bool first = header.value("i", 0) == 0;
    bool last = header.value("last", false);
    std::vector<std::pair<std::string, std::string>> headers;
    if (first) {
      Json named = header.value("headers", Json::object());
      for (const auto& [name, value] : named.items()) headers.emplace_back(name, value.get<std::string>());
    }
    if (first && last) return reply(header.value("status", 502), headers, std::string(piece_body), keep_alive);
    if (first) {
      http::response<http::empty_body> head{static_cast<http::status>(header.value("status", 502)), 11};
      for (auto& [name, value] : headers) head.insert(name, value);
      auto length = range_length(head[http::field::content_range]);
      streamed_chunked = !length;
      if (length) {
        head.content_length(*length);
      } else {
        head.chunked(true);
      }
      head.keep_alive(keep_alive);
      std::ostringstream text;
      text << head.base();
      stream_out({text.str()}, false, keep_alive);
    }
    if (!streamed_chunked) return stream_out({"", piece_body, owner}, last, keep_alive);
    if (!piece_body.empty()) {
      std::ostringstream size;
      size << std::hex << piece_body.size() << "\r\n";
      stream_out({size.str()}, false, keep_alive);
      stream_out({"", piece_body, owner}, false, keep_alive);
      stream_out({"\r\n"}, false, keep_alive);
    }
    if (last) stream_out({"0\r\n\r\n"}, true, keep_alive);
  }

  // The body length that "bytes <first>-<last>/<size>" gives.
  static std::optional<uint64_t> range_length(std::string_view range) {
    unsigned long long first = 0, final = 0;
    if (std::sscanf(std::string(range).c_str(), "bytes %llu-%llu/", &first, &final) != 2 || final < first) {
      return std::nullopt;
    }
    return final - first + 1;
  }

  // A request read whole: a registration, one for a PC that is not linked,
  // or one whose body length was not given ahead.
  void handle(http::request<http::string_body> request) {
    bool keep_alive = request.keep_alive();
    if (request.target() == "/_register") return reply(register_name(request), {}, "", keep_alive);
    auto [link, rest] = route(request.target());
    if (!link) return reply(502, {{"Content-Type", "application/json"}}, R"({"error":"pc offline"})", keep_alive);
    auto [id, first] = open_request(request, rest);
    const std::string& body = request.body();
    size_t piece = relay->front_piece_bytes;
    size_t count = std::max<size_t>(1, (body.size() + piece - 1) / piece);
    for (size_t index = 0; index < count; ++index) {
      size_t begin = std::min(body.size(), index * piece);
      link->send(encode_relay_frame(piece_header(id, index, count, first), std::string_view(body).substr(begin, piece)),
                 true);
    }
  }

  unsigned register_name(const http::request<http::string_body>& request) {
    return relay->register_request(request.method_string(), request.body());
  }
};

}  // namespace

unsigned TestRelay::Impl::register_request(std::string_view method, const std::string& text) {
  if (method != "POST") return 405;
  Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return 400;
  std::string name = json_str(body, "name");
  bool good = name.size() >= 3 && name.size() <= 24 &&
              name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!good) return 400;
  if (json_str(body, "invite") != TestRelay::invite) return 403;
  std::lock_guard guard(lock);
  auto [entry, added] = key_hashes.emplace(name, json_str(body, "key_hash"));
  if (!added && entry->second != json_str(body, "key_hash")) return 409;
  return 200;
}

void TestRelay::Impl::accept_front() {
  auto self = shared_from_this();
  front_acceptor.async_accept([self](beast::error_code error, tcp::socket socket) {
    if (error) return;
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    self->track(connection, [](tcp::socket& s) {
      beast::error_code ignored;
      s.close(ignored);
    });
    self->sort_front_connection(connection);
    self->accept_front();
  });
}

void TestRelay::Impl::sort_front_connection(std::shared_ptr<tcp::socket> socket) {
  auto self = shared_from_this();
  socket->async_wait(tcp::socket::wait_read, [self, socket](beast::error_code error) {
    if (error) return;
    // An agent's handshake starts with this line; anything else is a caller.
    constexpr std::string_view agent_start = "GET /_agent/";
    char start[agent_start.size()];
    size_t seen = socket->receive(asio::buffer(start), tcp::socket::message_peek, error);
    if (error) return;
    if (std::string_view(start, seen) == agent_start) return self->serve_plain_agent(std::move(*socket));
    if (seen < agent_start.size() && agent_start.starts_with(std::string_view(start, seen))) {
      return self->sort_front_connection(socket);  // the line is still arriving
    }
    auto front = std::make_shared<Front>(self, std::move(*socket));
    self->track(front, [](Front& f) {
      beast::error_code ignored;
      f.stream.socket().close(ignored);
    });
    front->read_next();
  });
}
