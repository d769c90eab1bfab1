// The test relay's inside, shared by its parts so that they compile apart:
// the agent endpoint (WebSocket over plain TCP in test_relay_agent.cpp, over
// TLS in test_relay_agent_tls.cpp), the public front and registration
// (test_relay_front.cpp) and the public methods (test_relay.cpp). Only those
// files include this header; it keeps Beast's WebSocket and HTTP types out.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/protocol.h"
#include "support/test_relay.h"

namespace test_relay {

// One agent link as the test sees it, whatever its stream.
struct AgentLink {
  virtual ~AgentLink() = default;
  virtual void send(std::string message, bool binary, size_t fragment_bytes = 0) = 0;
  virtual void ping() = 0;
  virtual void close(std::optional<uint16_t> code) = 0;
  virtual void drop() = 0;
  // Goes on reading after a pause (TestRelay::pause_reading).
  virtual void resume_reading() = 0;
  bool open = true;
};

std::string lower(std::string text);

}  // namespace test_relay

struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  using AgentLink = test_relay::AgentLink;
  using tcp = boost::asio::ip::tcp;

  Transport transport = Transport::ws;
  boost::asio::io_context io;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  tcp::acceptor agent_acceptor{io};
  tcp::acceptor front_acceptor{io};
  std::thread thread;
  std::atomic<pid_t> thread_id{0};  // set by the thread as it starts

  // Touched only on the relay's thread.
  std::map<std::string, std::shared_ptr<AgentLink>> links;  // by name, the latest link
  // What holds a message's bytes: pieces forwarded from it keep it alive
  // instead of being copied.
  using MessageOwner = std::shared_ptr<const void>;
  // Front requests by id: each answer piece's header and body.
  std::map<std::string, std::function<void(const Json&, std::string_view, const MessageOwner&)>> waiting;
  uint64_t next_request = 0;
  size_t front_piece_bytes = relay_piece_bytes;
  bool reading_paused = false;
  bool answer_keep_alive = false;
  std::shared_ptr<AgentLink> latest;
  // Close what each connection holds, so that every handler ends at shutdown.
  std::vector<std::function<void()>> closers;

  template <class Object, class Close>
  void track(const std::shared_ptr<Object>& object, Close close) {
    closers.push_back([weak = std::weak_ptr<Object>(object), close] {
      if (auto alive = weak.lock()) close(*alive);
    });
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

  // --- agent side (test_relay_agent.cpp) ---
  void accept_agent();
  // A binary message from an agent: an answer piece or a message of its own.
  void from_agent(const std::shared_ptr<AgentLink>& link, std::string_view message, const MessageOwner& owner);
  // The handshake request of a plain connection, then its WebSocket session.
  void serve_plain_agent(tcp::socket socket);
  // The TLS handshake first (test_relay_agent_tls.cpp).
  void serve_tls_agent(tcp::socket socket);
  // Whether the handshake names a reserved agent with its key; records the request.
  bool admit_handshake(const TestRequest& seen, std::string& name);

  // --- public front and registration (test_relay_front.cpp) ---
  void accept_front();
  // A front connection whose first request is an agent's handshake becomes an agent link.
  void sort_front_connection(std::shared_ptr<tcp::socket> socket);
  // POST /_register, on either port: reserves a name for a key hash, given the invite.
  unsigned register_request(std::string_view method, const std::string& body);

  template <class Action>
  void on_latest(Action action) {
    auto self = shared_from_this();
    boost::asio::post(io, [self, action] {
      if (self->latest && self->latest->open) action(*self->latest);
    });
  }
};
