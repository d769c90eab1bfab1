/*
 * Runs the relay on one io_context thread and lets tests steer it from others. What a test reads
 * back, such as messages and handshakes, is copied out under impl_->lock, while switches such as
 * reading_paused are set by posting to the loop and so may take effect after the call returns.
 * Scripted sends hand a function to on_latest, which is given the agent link. The constructor
 * returns once the thread has published its id; the destructor closes everything on that thread
 * and then joins it.
 */
#include "support/test_relay.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <unistd.h>

#include "support/test_relay_impl.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_relay::AgentLink;

namespace {
void listen_on_loopback(tcp::acceptor& acceptor, uint16_t port = 0) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  // Lets a fixed front_port be bound again while old connections to it are in TIME_WAIT, as when a
  // relay is restarted at the same address.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}
}  // namespace

TestRelay::TestRelay(Transport transport, const TestCertificates* tls, uint16_t front_port)
    : impl_(std::make_shared<Impl>()) {
  impl_->transport = transport;
  if (transport == Transport::wss) {
    impl_->tls.use_certificate_chain_file(tls->server_cert_file.string());
    impl_->tls.use_private_key_file(tls->server_key_file.string(), asio::ssl::context::pem);
  }
  listen_on_loopback(impl_->agent_acceptor);
  listen_on_loopback(impl_->front_acceptor, front_port);
  // Both accepts are started before the thread, because io.run() returns at once when it has no
  // work.
  impl_->accept_agent();
  impl_->accept_front();
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->thread_id = gettid();
    impl->thread_id.notify_all();
    impl->io.run();
  });
  // Blocks until the thread has stored its id in place of 0, so thread_id() is valid once the
  // constructor ends.
  impl_->thread_id.wait(0);
}

TestRelay::~TestRelay() {
  // Everything closes on the relay's thread; its loop then runs out of work.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    // Closing the acceptor ends its pending accept with an error, after which accept_agent starts
    // no other.
    impl->agent_acceptor.close(ignored);
    impl->front_acceptor.close(ignored);
    for (auto& close : impl->closers) close();
    impl->closers.clear();
    impl->links.clear();
    impl->waiting.clear();
    impl->latest.reset();
  });
  // The join returns when io.run() has no work left, so an operation still pending on an open
  // socket would hold it up.
  impl_->thread.join();
}

std::string TestRelay::url() const {
  return std::string(impl_->transport == Transport::wss ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->agent_acceptor.local_endpoint().port());
}

pid_t TestRelay::thread_id() const { return impl_->thread_id; }

std::string TestRelay::front_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->front_acceptor.local_endpoint().port());
}

std::string TestRelay::public_url(const std::string& name) const { return front_url() + "/" + name; }

// A second call for the same name replaces its key. Only the hash is stored; admit_handshake
// hashes the key that an agent presents and compares the two.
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
    // The predicate runs without the lock because getters it may call, such as link_open(), take
    // that lock themselves and would deadlock. An event that slips in before the lock is taken
    // again is noticed within about 20 ms.
    guard.unlock();
    if (done()) return true;
    guard.lock();
    // Events wake the wait; a short bound also covers conditions outside the relay.
    if (impl_->changed.wait_until(
            guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // One last look after the deadline, for a condition that came true during the final wait.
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

void TestRelay::pause_reading(bool paused) {
  asio::post(impl_->io, [impl = impl_, paused] {
    impl->reading_paused = paused;
    // Clearing the flag starts no read by itself, so each link is told to resume.
    if (!paused) {
      for (auto& [name, link] : impl->links) link->resume_reading();
    }
  });
}

std::vector<Json> TestRelay::messages() const {
  std::lock_guard guard(impl_->lock);
  return impl_->messages;
}
std::vector<TestRelay::Piece> TestRelay::scripted_pieces() const {
  std::lock_guard guard(impl_->lock);
  return impl_->scripted;
}
size_t TestRelay::scripted_piece_count() const {
  std::lock_guard guard(impl_->lock);
  return impl_->scripted.size();
}
size_t TestRelay::pings() const {
  std::lock_guard guard(impl_->lock);
  return impl_->pings;
}
// Replaces the result for pushes handled from now on; from_agent copies it for each push.
void TestRelay::answer_pushes_with(Json result) {
  std::lock_guard guard(impl_->lock);
  impl_->push_result = std::move(result);
}
void TestRelay::answer_keep_alive() {
  asio::post(impl_->io, [impl = impl_] { impl->answer_keep_alive = true; });
}
void TestRelay::set_front_piece_bytes(size_t bytes) {
  asio::post(impl_->io, [impl = impl_, bytes] { impl->front_piece_bytes = bytes; });
}
