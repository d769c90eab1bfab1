/*
 * Accepts connections on one thread and gives each its own thread, which reads one request,
 * records it, asks the handler for a reply and writes it. The request list, the connection threads
 * and the stopped flag share one mutex; the handler, TLS setup and port are set before the accept
 * thread starts. Shutdown needs its order: set the flag, wake hung answers and the blocking
 * accept, join the accept thread, then join the connections.
 */
#include "support/test_http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  TestHandler handler;
  bool tls = false;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex lock;  // guards the members below
  std::condition_variable stopped_signal;
  bool stopped = false;
  std::vector<TestRequest> requests;
  std::vector<std::thread> connections;

  template <class Stream>
  void answer(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code error;
    http::read(stream, buffer, request, error);
    if (error) return;
    TestRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    // Lower-cased names let tests look a header up in one form; a repeated header keeps its last
    // value.
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    {
      // Recorded before the handler runs, so a client that has its answer finds its request in
      // requests().
      std::lock_guard guard(lock);
      requests.push_back(seen);
    }
    // Runs without the lock, so a handler may block or call requests(); handlers of parallel
    // connections can overlap.
    TestReply reply = handler(seen);
    if (reply.hang) {
      std::unique_lock guard(lock);
      // Keeps the connection open until the destructor sets stopped; the predicate also covers a
      // stop that came before the wait.
      stopped_signal.wait(guard, [&] { return stopped; });
      return;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    // Set after the handler's headers, so it replaces a connection header among them.
    response.set(http::field::connection, "close");
    response.body() = reply.body;
    response.prepare_payload();
    http::write(stream, response, error);
  }

  void serve(tcp::socket socket) {
    if (!tls) {
      answer(socket);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
    beast::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    answer(stream);
    stream.shutdown(error);
  }

  void accept_loop() {
    while (true) {
      beast::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      std::lock_guard guard(lock);
      // Checked under the lock before a thread is added, so the list stops growing once the
      // destructor has set the flag.
      if (stopped) return;
      if (error) continue;
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

TestHttpServer::TestHttpServer(TestHandler handler, const TestCertificates* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = true;
    impl_->ssl.use_certificate_chain_file(tls->server_cert_file.string());
    impl_->ssl.use_private_key_file(tls->server_key_file.string(), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 let the system choose, so the real number is known only after bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopped = true;
  }
  impl_->stopped_signal.notify_all();
  // Wakes the blocking accept.
  asio::io_context io;
  tcp::socket waker(io);
  beast::error_code ignored;
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
  impl_->accept_thread.join();
  // With the accept thread ended nothing appends here, so no lock is needed; holding it would
  // block connection threads that still need it to finish.
  for (auto& connection : impl_->connections) connection.join();
}

uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}
