// The test relay's public front and name registration: "/<name>/<path>"
// requests become request pieces for that name's agent, and the answer's
// pieces an HTTP answer again.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/test_relay_impl.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test_relay::AgentLink;
using test_relay::lower;

namespace {

struct Front : std::enable_shared_from_this<Front> {
  std::shared_ptr<TestRelay::Impl> relay;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> response;
  std::string peer;

  Front(std::shared_ptr<TestRelay::Impl> owner, tcp::socket socket)
      : relay(std::move(owner)), stream(std::move(socket)) {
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

  // The PC's link and the path it is asked for: "/<name>/<path>"; "/<name>/"
  // is the PC's dashboard page, whose own requests ("/dashboard/...") carry
  // no name and go to the one PC linked.
  std::pair<std::shared_ptr<AgentLink>, std::string> route(const std::string& target) {
    size_t slash = target.find('/', 1);
    std::string name = target.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
    if (auto link = relay->links.find(name); link != relay->links.end()) {
      return {link->second, rest == "/" ? "/dashboard/" : rest};
    }
    if (target.starts_with("/dashboard/") && relay->links.size() == 1) return {relay->links.begin()->second, target};
    return {nullptr, ""};
  }

  void handle(http::request<http::string_body> request) {
    std::string target(request.target());
    bool keep_alive = request.keep_alive();
    if (target == "/_register") return reply(register_name(request), {}, "", keep_alive);
    auto [link, rest] = route(target);
    if (!link) {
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
      for (const auto& [name, value] : answer_headers.items())
        list.emplace_back(name, value.get<std::string>());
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
      link->send(encode_relay_frame(header, std::string_view(body).substr(begin, piece)), true);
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
