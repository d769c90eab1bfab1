// The test relay's agent session over any stream, and the reading of the
// handshake that opens it. Included by the two agent files only, each of
// which instantiates it for its own stream.
#pragma once
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <utility>

#include "support/test_relay_impl.h"

namespace test_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
void close_lowest(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

template <class Stream>
struct Session : AgentLink, std::enable_shared_from_this<Session<Stream>> {
  using Impl = TestRelay::Impl;
  struct Out {
    enum class Kind { message, ping, close, drop } kind = Kind::message;
    std::string bytes;
    bool binary = true;
    size_t fragment_bytes = 0;
    std::optional<uint16_t> code;
  };
  std::shared_ptr<Impl> relay;
  websocket::stream<Stream> socket;
  // Each message is read into a buffer of its own, which the front may keep
  // while it passes the message's piece on. Buffers are used again once
  // nothing else holds them (all on the relay's one thread), so that a long
  // answer does not take fresh memory for every piece.
  // Enough for every piece of a 32 MiB answer waiting for a slow caller, and the next.
  static constexpr size_t kept_buffers = 80;
  std::vector<std::shared_ptr<beast::flat_buffer>> buffers;
  std::shared_ptr<beast::flat_buffer> incoming = free_buffer();

  std::shared_ptr<beast::flat_buffer> free_buffer() {
    for (auto& buffer : buffers) {
      if (buffer.use_count() == 1) {
        buffer->clear();
        return buffer;
      }
    }
    auto fresh = std::make_shared<beast::flat_buffer>();
    if (buffers.size() < kept_buffers) buffers.push_back(fresh);
    return fresh;
  }
  std::deque<Out> outgoing;
  bool writing = false;
  bool read_parked = false;  // a read is due, held back by a pause
  std::string name;

  Session(std::shared_ptr<Impl> owner, Stream stream) : relay(std::move(owner)), socket(std::move(stream)) {}

  void start(http::request<http::string_body> request) {
    auto self = this->shared_from_this();
    socket.read_message_max(64 * 1024 * 1024);
    socket.auto_fragment(false);  // one message, one frame, as a relay sends them
    socket.async_accept(request, [self](beast::error_code error) {
      if (error) return;
      self->relay->note([&] {
        ++self->relay->accepted;
        self->relay->latest_open = true;
      });
      self->relay->latest = self;
      self->relay->links[self->name] = self;
      self->read_next();
    });
  }

  void read_next() {
    if (relay->reading_paused) {
      read_parked = true;
      return;
    }
    auto self = this->shared_from_this();
    socket.async_read(*incoming, [self](beast::error_code error, size_t) {
      if (error) return self->ended();
      auto read = std::exchange(self->incoming, self->free_buffer());
      auto data = read->cdata();
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (self->socket.got_text()) {
        if (message == "ping") {
          self->relay->note([&] { ++self->relay->pings; });
          if (self->relay->answer_keep_alive) self->send("pong", false, 0);
        }
      } else {
        self->relay->from_agent(self, message, read);
      }
      self->read_next();
    });
  }

  void ended() {
    if (!open) return;
    open = false;
    if (relay->latest.get() == this) relay->note([&] { relay->latest_open = false; });
    auto found = relay->links.find(name);
    if (found != relay->links.end() && found->second.get() == this) relay->links.erase(found);
  }

  void queue(Out out) {
    outgoing.push_back(std::move(out));
    if (!writing) write_next();
  }
  void send(std::string message, bool binary, size_t fragment_bytes) override {
    queue(Out{Out::Kind::message, std::move(message), binary, fragment_bytes, {}});
  }
  void ping() override { queue(Out{Out::Kind::ping}); }
  void close(std::optional<uint16_t> code) override { queue(Out{Out::Kind::close, "", true, 0, code}); }
  void drop() override { queue(Out{Out::Kind::drop}); }
  void resume_reading() override {
    if (std::exchange(read_parked, false)) read_next();
  }

  void write_next() {
    if (outgoing.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    auto self = this->shared_from_this();
    Out& out = outgoing.front();
    auto done = [self](beast::error_code error, auto...) {
      self->outgoing.pop_front();
      if (error) return self->ended();
      self->write_next();
    };
    switch (out.kind) {
      case Out::Kind::message:
        socket.binary(out.binary);
        if (out.fragment_bytes == 0) return socket.async_write(asio::buffer(out.bytes), done);
        return write_fragment(0);
      case Out::Kind::ping:
        return socket.async_ping({}, done);
      case Out::Kind::close:
        return socket.async_close(out.code ? websocket::close_reason(*out.code) : websocket::close_reason(),
                                  done);
      case Out::Kind::drop: {
        close_lowest(socket);
        outgoing.clear();
        writing = false;
        return ended();
      }
    }
  }

  void write_fragment(size_t offset) {
    auto self = this->shared_from_this();
    const Out& out = outgoing.front();
    size_t size = std::min(out.fragment_bytes, out.bytes.size() - offset);
    bool last = offset + size >= out.bytes.size();
    socket.async_write_some(last, asio::buffer(out.bytes.data() + offset, size),
                            [self, offset, size, last](beast::error_code error, size_t) {
                              if (error) {
                                self->outgoing.pop_front();
                                return self->ended();
                              }
                              if (!last) return self->write_fragment(offset + size);
                              self->outgoing.pop_front();
                              self->write_next();
                            });
  }
};

// Reads the handshake request; a reserved name with its key becomes a
// session, anything else is answered 401 and closed.
template <class Stream>
void read_handshake(const std::shared_ptr<TestRelay::Impl>& relay, std::shared_ptr<Stream> stream) {
  relay->track(stream, [](Stream& s) { close_lowest(s); });
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto request = std::make_shared<http::request<http::string_body>>();
  http::async_read(
      *stream, *buffer, *request, [relay, stream, buffer, request](beast::error_code error, size_t) {
        if (error) return;
        TestRequest seen{std::string(request->method_string()), std::string(request->target()), {}, ""};
        for (const auto& field : *request)
          seen.headers[lower(std::string(field.name_string()))] = field.value();
        if (seen.target == "/_register" && !websocket::is_upgrade(*request)) {
          // One address serves both setup's registration and the link, as the real relay's does.
          auto answer = std::make_shared<http::response<http::string_body>>(
              static_cast<http::status>(relay->register_request(request->method_string(), request->body())), 11);
          answer->prepare_payload();
          http::async_write(*stream, *answer, [stream, answer](beast::error_code, size_t) { close_lowest(*stream); });
          return;
        }
        std::string name;
        bool known = relay->admit_handshake(seen, name);
        if (!known || !websocket::is_upgrade(*request)) {
          auto refusal = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
          refusal->body() = R"({"error":"unknown agent"})";
          refusal->prepare_payload();
          http::async_write(*stream, *refusal,
                            [stream, refusal](beast::error_code, size_t) { close_lowest(*stream); });
          return;
        }
        auto session = std::make_shared<Session<Stream>>(relay, std::move(*stream));
        relay->track(session, [](Session<Stream>& s) { close_lowest(s.socket); });
        session->name = name;
        session->start(std::move(*request));
      });
}

}  // namespace test_relay
