/*
 * Relays TCP connections with blocking sockets: one thread accepts, and each connection gets a
 * relay thread plus a second one for the request direction. The accept loop asks the callback once
 * per connection whether its answer is to be lost, and the relay then either copies the answer or
 * drops the client at its first byte. The destructor shuts the sockets down, which ends the
 * blocked reads, then wakes the accept thread and joins everything.
 */
#include "support/cutting_proxy.h"

// clang-format off
#include <utility>  // first: Asio 1.74 uses std::exchange without including it
// clang-format on

#include <boost/asio.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CuttingProxy::Impl {
  uint16_t target_port = 0;
  std::function<bool(size_t)> lose_answer;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex lock;  // guards the members below
  bool stopped = false;
  size_t accepted = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;

  static void shut(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Copies until the source ends, then ends the sending side of the target.
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buffer[16384];
    boost::system::error_code error;
    while (true) {
      size_t got = from.read_some(asio::buffer(buffer), error);
      if (error) break;
      asio::write(to, asio::buffer(buffer, got), error);
      if (error) break;
    }
    boost::system::error_code ignored;
    // Only the sending side is closed, so the other direction can still carry an answer after the
    // request has ended.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void relay(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> server, bool lose) {
    std::thread upstream([&] { pump(*client, *server); });
    if (lose) {
      char byte;
      boost::system::error_code error;
      server->read_some(asio::buffer(&byte, 1), error);  // the server has answered: drop it
      shut(*client);
      client->close(error);
    } else {
      pump(*server, *client);
    }
    // With both sockets shut, a pump still blocked in a read returns and the join can finish.
    shut(*server);
    upstream.join();
  }

  void accept_loop() {
    while (true) {
      auto client = std::make_shared<tcp::socket>(io);
      boost::system::error_code error;
      acceptor.accept(*client, error);
      std::lock_guard guard(lock);
      // Tested under the lock after each accept, so no socket or thread is added once the
      // destructor has set the flag.
      if (stopped) return;
      if (error) continue;
      auto server = std::make_shared<tcp::socket>(io);
      server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port), error);
      if (error) continue;
      // Numbers are given only to connections that reached the target; a refused one leaves the
      // count as it was.
      bool lose = lose_answer(accepted++);
      sockets.push_back(client);
      sockets.push_back(server);
      threads.emplace_back([this, client, server, lose] { relay(client, server, lose); });
    }
  }
};

CuttingProxy::CuttingProxy(uint16_t target_port, std::function<bool(size_t)> lose_answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->lose_answer = std::move(lose_answer);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopped = true;
    for (auto& socket : impl_->sockets) Impl::shut(*socket);
  }
  asio::io_context io;
  tcp::socket waker(io);
  boost::system::error_code ignored;
  // This connection only makes the blocked accept return, so that its loop sees the flag. The lock
  // is released by then, as the loop needs it.
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
  impl_->accept_thread.join();
  for (auto& thread : impl_->threads) thread.join();
}

std::string CuttingProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

size_t CuttingProxy::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted;
}
