// A relay of our own for tests, on 127.0.0.1 (free ports): the registration
// endpoint POST /_register and a public front on one plain HTTP port, the
// agent endpoint /_agent/<name> over ws or wss (test CA) on another, which
// answers POST /_register too; the front takes plain agent links as well, so
// one address can serve everything, as a real relay's does. The front turns
// "/<name>/<path>" requests into request pieces for that name's agent ("/<name>/"
// itself is the PC's dashboard page, "/dashboard/..." of that page goes to
// the one PC linked), with the caller's address in cf-connecting-ip, and the
// answer's pieces back into an HTTP answer. Tests script what the agent
// receives (frames, fragments, texts, pings, closes, silence) and read what
// it sent. One thread runs everything; the methods may be called from any
// thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/util.h"
#include "support/test_http_server.h"
#include "support/test_keys.h"

class TestRelay {
 public:
  enum class Transport { ws, wss };
  // wss needs the certificates; the front listens on `front_port`, or on a free port for 0.
  explicit TestRelay(Transport transport = Transport::ws, const TestCertificates* tls = nullptr,
                     uint16_t front_port = 0);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // The relay address as config.json holds it: "http(s)://127.0.0.1:<agent port>".
  std::string url() const;
  // The registration endpoint and the front: "http://127.0.0.1:<front port>".
  std::string front_url() const;
  // Where callers reach a PC: front_url() + "/" + name.
  std::string public_url(const std::string& name) const;
  // The invite code that /_register accepts.
  static constexpr const char* invite = "test-invite";
  // Reserves a name for an agent key, as /_register with its hash would.
  void reserve(const std::string& name, const std::string& agent_key);

  // The system's id of the relay's one thread (benchmarks read its CPU time).
  pid_t thread_id() const;

  // Agent links accepted so far, and whether the latest one is still open.
  size_t links_accepted() const;
  bool link_open() const;
  // Waits (up to the time-out) until the predicate holds; re-checked on every event.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every agent handshake request, refused ones included.
  std::vector<TestRequest> handshakes() const;

  // Scripted messages to the current agent link.
  void send_binary(std::string message);
  void send_fragmented(std::string message, size_t fragment_bytes);
  void send_text(std::string message);
  void send_ping();
  void close_link(std::optional<uint16_t> code);  // a Close, with or without a status code
  void drop_link();                                // the TCP connection ends
  // While paused the relay reads nothing more from its agent links (one read
  // already under way may still end), so what the agent writes backs up.
  void pause_reading(bool paused);

  // What the agent sent: headers of frames without an id (pushes, device
  // syncs), response pieces to requests the test sent itself, "ping" texts.
  std::vector<Json> messages() const;
  struct Piece {
    Json header;
    std::string body;
  };
  std::vector<Piece> scripted_pieces() const;
  size_t scripted_piece_count() const;
  size_t pings() const;
  // Each push message is answered with this result.
  void answer_pushes_with(Json result);
  // Answers each keep-alive "ping" text with a "pong" text, as a relay that
  // keeps its agents' links must (tests leave the links silent otherwise).
  void answer_keep_alive();
  // Body bytes per request piece of the front.
  void set_front_piece_bytes(size_t bytes);

  // The relay's inside, shared by its own files only (test_relay_impl.h).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
