#include "support/test_relay.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "relay/protocol.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One agent link as the test sees it, whatever its stream.
struct AgentLink {
  virtual ~AgentLink() = default;
  virtual void send(std::string message, bool binary, size_t fragment_bytes = 0) = 0;
  virtual void ping() = 0;
  virtual void close(std::optional<uint16_t> code) = 0;
  virtual void drop() = 0;
  bool open = true;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  Transport transport = Transport::ws;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor agent_acceptor{io};
  tcp::acceptor front_acceptor{io};
  std::thread thread;

  // Touched only on the relay's thread.
  std::map<std::string, std::shared_ptr<AgentLink>> links;  // by name, the latest link
  std::map<std::string, std::function<void(const Json&, std::string_view)>> waiting;  // front requests by id
  uint64_t next_request = 0;
  size_t front_piece_bytes = relay_piece_bytes;
  std::shared_ptr<AgentLink> latest;
  // Close what each connection holds, so that every handler ends at shutdown.
  std::vector<std::function<void()>> closers;

  template <class Object, class Close>
  void track(const std::shared_ptr<Object>& object, Close close) {
    closers.push_back([weak = std::weak_ptr<Object>(object), close] {
      if (auto alive = weak.lock()) close(*alive);
    });
  }
  static void close_lowest(auto& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  mutable std::mutex lock;  // guards the members below
  std::condition_variable changed;
  std::map<std::string, std::string> key_hashes;  // reserved names
  std::vector<TestRequest> handshakes;
  std::vector<Json> messages;
  std::vector<Piece> scripted;
  size_t pings = 0;
  size_t accepted = 0;
  bool latest_open = false;
  std::optional<Json> push_result;

  void note(const std::function<void()>& change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    changed.notify_all();
  }

  // --- agent side ---
  template <class Stream>
  struct Session : AgentLink, std::enable_shared_from_this<Session<Stream>> {
    struct Out {
      enum class Kind { message, ping, close, drop } kind = Kind::message;
      std::string bytes;
      bool binary = true;
      size_t fragment_bytes = 0;
      std::optional<uint16_t> code;
    };
    std::shared_ptr<Impl> relay;
    websocket::stream<Stream> socket;
    beast::flat_buffer incoming;
    std::deque<Out> outgoing;
    bool writing = false;
    std::string name;

    Session(std::shared_ptr<Impl> owner, Stream stream) : relay(std::move(owner)), socket(std::move(stream)) {}

    void start(http::request<http::string_body> request) {
      auto self = this->shared_from_this();
      socket.read_message_max(64 * 1024 * 1024);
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
      auto self = this->shared_from_this();
      socket.async_read(incoming, [self](beast::error_code error, size_t) {
        if (error) return self->ended();
        std::string message = beast::buffers_to_string(self->incoming.data());
        self->incoming.consume(self->incoming.size());
        if (self->socket.got_text()) {
          if (message == "ping") self->relay->note([&] { ++self->relay->pings; });
        } else {
          self->relay->from_agent(self, message);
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
          beast::error_code ignored;
          beast::get_lowest_layer(socket).socket().close(ignored);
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

  void from_agent(const std::shared_ptr<AgentLink>& link, const std::string& message) {
    auto frame = decode_relay_frame(message);
    if (!frame) return;
    const Json& header = frame->header;
    if (header.is_object() && header.contains("id")) {
      std::string id = header["id"].is_string() ? header["id"].get<std::string>() : "";
      auto waiter = waiting.find(id);
      if (waiter != waiting.end()) {
        auto callback = waiter->second;
        if (header.value("last", false)) waiting.erase(waiter);
        callback(header, frame->body);
      } else {
        note([&] { scripted.push_back({header, std::string(frame->body)}); });
      }
      return;
    }
    std::optional<Json> answer;
    note([&] {
      messages.push_back(header);
      if (header.is_object() && header.contains("push")) answer = push_result;
    });
    if (answer) link->send(encode_relay_frame(*answer, ""), true);
  }

  // POST /_register, on either port: reserves a name for a key hash, given the invite.
  unsigned register_request(const http::request<http::string_body>& request) {
    if (request.method() != http::verb::post) return 405;
    Json body = Json::parse(request.body(), nullptr, false);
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

  template <class Stream>
  void read_handshake(std::shared_ptr<Stream> stream) {
    track(stream, [](Stream& s) { close_lowest(s); });
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    auto self = shared_from_this();
    http::async_read(*stream, *buffer, *request, [self, stream, buffer, request](beast::error_code error, size_t) {
      if (error) return;
      TestRequest seen{std::string(request->method_string()), std::string(request->target()), {}, ""};
      for (const auto& field : *request) seen.headers[lower(std::string(field.name_string()))] = field.value();
      self->note([&] { self->handshakes.push_back(seen); });
      std::string target = seen.target;
      if (target == "/_register" && !websocket::is_upgrade(*request)) {
        // One address serves both setup's registration and the link, as the real relay's does.
        auto answer = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(self->register_request(*request)), 11);
        answer->prepare_payload();
        http::async_write(*stream, *answer, [stream, answer](beast::error_code, size_t) {
          beast::error_code ignored;
          beast::get_lowest_layer(*stream).socket().close(ignored);
        });
        return;
      }
      std::string name = target.starts_with("/_agent/") ? target.substr(8) : "";
      std::string authorization = seen.headers["authorization"];
      bool known = false;
      {
        std::lock_guard guard(self->lock);
        auto found = self->key_hashes.find(name);
        known = found != self->key_hashes.end() && authorization.starts_with("Bearer ") &&
                sha256_hex(authorization.substr(7)) == found->second;
      }
      if (!known || !websocket::is_upgrade(*request)) {
        auto refusal = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
        refusal->body() = R"({"error":"unknown agent"})";
        refusal->prepare_payload();
        http::async_write(*stream, *refusal, [stream, refusal](beast::error_code, size_t) {
          beast::error_code ignored;
          beast::get_lowest_layer(*stream).socket().close(ignored);
        });
        return;
      }
      auto session = std::make_shared<Session<Stream>>(self, std::move(*stream));
      self->track(session, [](Session<Stream>& s) { close_lowest(s.socket); });
      session->name = name;
      session->start(std::move(*request));
    });
  }

  void accept_agent() {
    auto self = shared_from_this();
    agent_acceptor.async_accept([self](beast::error_code error, tcp::socket socket) {
      if (error) return;
      if (self->transport == Transport::ws) {
        self->read_handshake(std::make_shared<beast::tcp_stream>(std::move(socket)));
      } else {
        auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), self->tls);
        stream->async_handshake(asio::ssl::stream_base::server, [self, stream](beast::error_code failed) {
          if (!failed) self->read_handshake(stream);
        });
      }
      self->accept_agent();
    });
  }

  // --- public front and registration ---
  struct Front : std::enable_shared_from_this<Front> {
    std::shared_ptr<Impl> relay;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> response;
    std::string peer;

    Front(std::shared_ptr<Impl> owner, tcp::socket socket) : relay(std::move(owner)), stream(std::move(socket)) {
      beast::error_code ignored;
      peer = stream.socket().remote_endpoint(ignored).address().to_string();
    }

    void read_next() {
      parser.emplace();
      parser->body_limit(64 * 1024 * 1024);
      auto self = shared_from_this();
      http::async_read(stream, buffer, *parser, [self](beast::error_code error, size_t) {
        if (error) return;
        self->handle(self->parser->release());
      });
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
        if (error || !keep_alive) {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->read_next();
      });
    }

    void handle(http::request<http::string_body> request) {
      std::string target(request.target());
      bool keep_alive = request.keep_alive();
      if (target == "/_register") return reply(register_name(request), {}, "", keep_alive);
      size_t slash = target.find('/', 1);
      std::string name = target.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
      auto link = relay->links.find(name);
      if (link == relay->links.end()) {
        return reply(502, {{"Content-Type", "application/json"}}, R"({"error":"pc offline"})", keep_alive);
      }
      std::string id = "r" + std::to_string(++relay->next_request);
      Json headers = Json::object();
      for (const auto& field : request) {
        std::string field_name(field.name_string());
        if (lower(field_name) == "host" || lower(field_name) == "cf-connecting-ip") continue;
        headers[field_name] = std::string(field.value());
      }
      headers["cf-connecting-ip"] = peer;
      auto self = shared_from_this();
      auto answer = std::make_shared<std::tuple<unsigned, Json, std::string>>();
      relay->waiting[id] = [self, answer, keep_alive](const Json& header, std::string_view body) {
        auto& [status, answer_headers, answer_body] = *answer;
        if (header.value("i", 0) == 0) {
          status = header.value("status", 502);
          answer_headers = header.value("headers", Json::object());
        }
        answer_body.append(body);
        if (!header.value("last", false)) return;
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& [name, value] : answer_headers.items()) list.emplace_back(name, value.get<std::string>());
        self->reply(status, list, std::move(answer_body), keep_alive);
      };
      const std::string& body = request.body();
      size_t piece = relay->front_piece_bytes;
      size_t count = std::max<size_t>(1, (body.size() + piece - 1) / piece);
      for (size_t index = 0; index < count; ++index) {
        Json header = {{"id", id}, {"i", index}, {"last", index + 1 == count}};
        if (index == 0) {
          header["method"] = std::string(request.method_string());
          header["path"] = rest;
          header["headers"] = headers;
        }
        size_t begin = std::min(body.size(), index * piece);
        link->second->send(encode_relay_frame(header, std::string_view(body).substr(begin, piece)), true);
      }
    }

    unsigned register_name(const http::request<http::string_body>& request) {
      return relay->register_request(request);
    }
  };

  void accept_front() {
    auto self = shared_from_this();
    front_acceptor.async_accept([self](beast::error_code error, tcp::socket socket) {
      if (error) return;
      auto front = std::make_shared<Front>(self, std::move(socket));
      self->track(front, [](Front& f) { close_lowest(f.stream); });
      front->read_next();
      self->accept_front();
    });
  }

  template <class Action>
  void on_latest(Action action) {
    auto self = shared_from_this();
    asio::post(io, [self, action] {
      if (self->latest && self->latest->open) action(*self->latest);
    });
  }
};

namespace {
void listen_on_loopback(tcp::acceptor& acceptor) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}
}  // namespace

TestRelay::TestRelay(Transport transport, const TestCertificates* tls) : impl_(std::make_shared<Impl>()) {
  impl_->transport = transport;
  if (transport == Transport::wss) {
    impl_->tls.use_certificate_chain_file(tls->server_cert_file.string());
    impl_->tls.use_private_key_file(tls->server_key_file.string(), asio::ssl::context::pem);
  }
  listen_on_loopback(impl_->agent_acceptor);
  listen_on_loopback(impl_->front_acceptor);
  impl_->accept_agent();
  impl_->accept_front();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestRelay::~TestRelay() {
  // Everything closes on the relay's thread; its loop then runs out of work.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->agent_acceptor.close(ignored);
    impl->front_acceptor.close(ignored);
    for (auto& close : impl->closers) close();
    impl->closers.clear();
    impl->links.clear();
    impl->waiting.clear();
    impl->latest.reset();
  });
  impl_->thread.join();
}

std::string TestRelay::url() const {
  return std::string(impl_->transport == Transport::wss ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->agent_acceptor.local_endpoint().port());
}

std::string TestRelay::front_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->front_acceptor.local_endpoint().port());
}

std::string TestRelay::public_url(const std::string& name) const { return front_url() + "/" + name; }

void TestRelay::reserve(const std::string& name, const std::string& agent_key) {
  std::lock_guard guard(impl_->lock);
  impl_->key_hashes[name] = sha256_hex(agent_key);
}

size_t TestRelay::links_accepted() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted;
}

bool TestRelay::link_open() const {
  std::lock_guard guard(impl_->lock);
  return impl_->latest_open;
}

bool TestRelay::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(impl_->lock);
  while (true) {
    guard.unlock();
    if (done()) return true;
    guard.lock();
    // Events wake the wait; a short bound also covers conditions outside the relay.
    if (impl_->changed.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      guard.unlock();
      return done();
    }
  }
}

std::vector<TestRequest> TestRelay::handshakes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->handshakes;
}

void TestRelay::send_binary(std::string message) {
  impl_->on_latest([message = std::move(message)](AgentLink& link) { link.send(message, true); });
}
void TestRelay::send_fragmented(std::string message, size_t fragment_bytes) {
  impl_->on_latest([message = std::move(message), fragment_bytes](AgentLink& link) {
    link.send(message, true, fragment_bytes);
  });
}
void TestRelay::send_text(std::string message) {
  impl_->on_latest([message = std::move(message)](AgentLink& link) { link.send(message, false); });
}
void TestRelay::send_ping() {
  impl_->on_latest([](AgentLink& link) { link.ping(); });
}
void TestRelay::close_link(std::optional<uint16_t> code) {
  impl_->on_latest([code](AgentLink& link) { link.close(code); });
}
void TestRelay::drop_link() {
  impl_->on_latest([](AgentLink& link) { link.drop(); });
}

std::vector<Json> TestRelay::messages() const {
  std::lock_guard guard(impl_->lock);
  return impl_->messages;
}
std::vector<TestRelay::Piece> TestRelay::scripted_pieces() const {
  std::lock_guard guard(impl_->lock);
  return impl_->scripted;
}
size_t TestRelay::pings() const {
  std::lock_guard guard(impl_->lock);
  return impl_->pings;
}
void TestRelay::answer_pushes_with(Json result) {
  std::lock_guard guard(impl_->lock);
  impl_->push_result = std::move(result);
}
void TestRelay::set_front_piece_bytes(size_t bytes) {
  asio::post(impl_->io, [impl = impl_, bytes] { impl->front_piece_bytes = bytes; });
}
