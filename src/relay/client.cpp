// Design: one connection at a time, driven by Asio on the relay client
// thread. The handshake runs its steps one by one with a time-out each; the
// established link keeps one read and at most one write outstanding, and a
// 100 ms tick checks the keep-alive, the silence limit and a stuck write.
// Producers put ready messages on the connection's RelayQueue and wake the
// loop; the loop itself never queues. A whole request gets a handler thread
// of its own while fewer than max_relayed_requests_in_flight run; else it is
// held and the link is not read until one ends, so a relay that sends more
// than the worker can answer meets TCP's flow control, not new threads.
// Nothing of a connection outlives it but the status, the back-off and its
// handler threads.
#include "relay/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>
#include <thread>
#include <utility>

#include "os/thread.h"
#include "relay/devices.h"
#include "relay/protocol.h"
#include "relay/push.h"
#include "relay/queue.h"
#include "relay/requests.h"
#include "runtime/app.h"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto connect_timeout = 20s;
constexpr auto handshake_timeout = 20s;
constexpr auto write_timeout = 60s;
constexpr auto ping_interval = 30s;
constexpr auto silence_limit = 120s;
constexpr auto tick_period = 100ms;
constexpr size_t queue_capacity = 64;
constexpr int first_backoff = 2;
constexpr int last_backoff = 60;
constexpr size_t handler_stack_bytes = 2 * 1024 * 1024;
// A request piece may carry up to a whole request body.
constexpr size_t largest_message = max_relayed_request_body + 1024 * 1024;
// Masking copies every outgoing message through the stream's write buffer:
// with room for a whole response piece and its header, each message goes
// out as one frame in one write instead of 4 KiB at a time.
constexpr size_t write_buffer_bytes = relay_piece_bytes + 64 * 1024;

std::mutex sender_lock;
std::shared_ptr<RelayQueue> relay_sender;  // guarded by sender_lock

std::mutex status_lock;
RelayClientStatus client_status;  // guarded by status_lock

// The handler threads of one connection: counted up on the relay client
// thread, down by each handler as it ends (perhaps after the connection),
// which wakes the loop so that a held request can start.
struct HandlerCount {
  std::atomic<size_t> running{0};
  std::function<void()> wake;
};

// Lets producers wake the connection's loop while it lives, and never after.
struct Waker {
  std::mutex lock;
  asio::io_context* context = nullptr;
  std::function<void()> pump;

  void wake() {
    std::lock_guard guard(lock);
    if (context) asio::post(*context, pump);
  }
  void forget() {
    std::lock_guard guard(lock);
    context = nullptr;
  }
};

struct AttemptFailure {
  std::string text;
};

// The established link over one stream type (plain or TLS).
template <class Stream>
class Link {
 public:
  Link(websocket::stream<Stream>& socket, asio::io_context& context, const RelayTimekeeper& time,
       const std::atomic<bool>& stopping)
      : socket_(socket), context_(context), time_(time), stopping_(stopping), tick_(context) {}

  // Serves until the link ends; the reason. `wake` brings the loop to pump().
  std::string serve(std::shared_ptr<RelayQueue> queue, std::function<void()> wake) {
    queue_ = std::move(queue);
    handlers_->wake = std::move(wake);
    last_ping_ = last_heard_ = time_.now();
    socket_.control_callback([this](websocket::frame_type, beast::string_view) { last_heard_ = time_.now(); });
    read_next();
    schedule_tick();
    context_.restart();
    context_.run();
    return *ended_;
  }

  void pump() {
    if (ended_) return;
    if (held_ && start_handler(*held_)) {
      held_.reset();
      last_heard_ = time_.now();  // the relay could not be heard while the link was not read
      read_next();
    }
    if (writing_) return;
    if (time_.now() - last_ping_ > ping_interval) {
      last_ping_ = time_.now();
      start_write("ping", true);
      return;
    }
    auto message = queue_->try_pop();
    if (message) start_write(std::move(*message), false);
  }

 private:
  void end(std::string reason) {
    if (ended_) return;
    ended_ = std::move(reason);
    context_.stop();
  }

  void read_next() {
    socket_.async_read(incoming_, [this](beast::error_code error, size_t) {
      if (ended_) return;
      if (error == websocket::error::closed) {
        auto code = socket_.reason().code;
        return end("closed by relay " + (code == websocket::close_code::none ? std::string()
                                                                              : std::to_string(code)));
      }
      if (error) return end(error.message());
      last_heard_ = time_.now();
      if (socket_.got_binary()) {
        auto data = incoming_.cdata();
        dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      incoming_.consume(incoming_.size());
      if (!held_) read_next();
    });
  }

  void dispatch(std::string_view message) {
    auto frame = decode_relay_frame(message);
    if (!frame) return note_once(broken_message_noted_, "relay message dropped: " + frame.error());
    if (!frame->header.is_object() || !frame->header.contains("id")) return apply_push_result(frame->header);
    if (!relay_request_id_usable(frame->header)) {
      return note_once(unusable_id_noted_, "relay request dropped: its id is not a non-empty text");
    }
    auto whole = assembly_.add_piece(std::move(frame->header), frame->body);
    if (whole && !start_handler(*whole)) held_ = std::move(whole);
  }

  // Starts the request's handler thread unless the connection's are all
  // busy; false then, and the request is left as it was.
  bool start_handler(RelayedRequest& request) {
    if (handlers_->running.load() >= max_relayed_requests_in_flight) return false;
    ++handlers_->running;
    auto started = start_detached_thread(
        [handlers = handlers_, queue = queue_, request = std::move(request)]() mutable {
          handle_relayed_request(queue, std::move(request.id), std::move(request.head), std::move(request.body));
          --handlers->running;
          handlers->wake();
        },
        handler_stack_bytes);
    if (!started) {
      --handlers_->running;
      log_line("relay request failed: " + started.error());
    }
    return true;
  }

  // A relay that keeps sending faulty messages gets one log line per link
  // for each kind of fault, not one per message.
  static void note_once(bool& noted, const std::string& line) {
    if (std::exchange(noted, true)) return;
    log_line(line);
  }

  void start_write(std::string message, bool text) {
    writing_ = true;
    write_started_ = time_.now();
    outgoing_ = std::move(message);
    socket_.text(text);
    socket_.async_write(asio::buffer(outgoing_), [this](beast::error_code error, size_t) {
      if (ended_) return;
      if (error) return end(error.message());
      writing_ = false;
      pump();
    });
  }

  void schedule_tick() {
    tick_.expires_after(tick_period);
    tick_.async_wait([this](beast::error_code error) {
      if (ended_ || error) return;
      Clock::time_point now = time_.now();
      if (stopping_) return end("stopped");
      if (!held_ && now - last_heard_ > silence_limit) return end("relay went quiet");
      if (writing_ && now - write_started_ > write_timeout) return end("relay write timed out");
      pump();
      schedule_tick();
    });
  }

  websocket::stream<Stream>& socket_;
  asio::io_context& context_;
  const RelayTimekeeper& time_;
  const std::atomic<bool>& stopping_;
  asio::steady_timer tick_;
  std::shared_ptr<RelayQueue> queue_;
  RequestAssembly assembly_;
  std::shared_ptr<HandlerCount> handlers_ = std::make_shared<HandlerCount>();
  // A whole request waiting for a handler thread; the link is not read meanwhile.
  std::optional<RelayedRequest> held_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  bool writing_ = false;
  bool broken_message_noted_ = false;
  bool unusable_id_noted_ = false;
  Clock::time_point write_started_, last_ping_, last_heard_;
  std::optional<std::string> ended_;
};

// Runs one asynchronous step to its end on the context. Only until then: a
// failed step may leave its timer behind.
template <class Start>
beast::error_code run_step(asio::io_context& context, Start start) {
  beast::error_code result = asio::error::operation_aborted;
  bool done = false;
  start([&result, &done](beast::error_code error, auto&&...) {
    result = error;
    done = true;
  });
  context.restart();
  while (!done && context.run_one()) {
  }
  return result;
}

}  // namespace

struct RelayClient::Impl {
  RelaySettings settings;
  RelayClientOptions options;
  std::atomic<bool> stopping{false};
  std::mutex wait_lock;
  std::condition_variable wait_wake;

  // One attempt and, when it succeeds, the whole connection. The reason it ended.
  std::string connect_and_serve(bool& established);
  template <class Stream>
  std::string serve_link(websocket::stream<Stream>& socket, asio::io_context& context, bool& established);
  void wait(int seconds);
};

RelayClientStatus relay_client_status() {
  std::lock_guard guard(status_lock);
  return client_status;
}

void reset_relay_client_status_for_tests() {
  std::lock_guard guard(status_lock);
  client_status = {};
}

bool relay_send(const Json& header) {
  std::shared_ptr<RelayQueue> queue;
  {
    std::lock_guard guard(sender_lock);
    queue = relay_sender;
  }
  if (!queue) return false;
  return queue->push(encode_relay_frame(header, ""));
}

template <class Stream>
std::string RelayClient::Impl::serve_link(websocket::stream<Stream>& socket, asio::io_context& context,
                                          bool& established) {
  auto waker = std::make_shared<Waker>();
  Link<Stream> link(socket, context, options.time, stopping);
  waker->context = &context;
  waker->pump = [&link] { link.pump(); };
  auto queue = std::make_shared<RelayQueue>(queue_capacity, [waker] { waker->wake(); });
  {
    std::lock_guard guard(sender_lock);
    relay_sender = queue;
  }
  {
    std::lock_guard guard(status_lock);
    client_status.connected = true;
    client_status.error.reset();
  }
  established = true;
  log_line("relay connected as " + settings.name);
  if (auto started = start_detached_thread(relay_devices_thread, 256 * 1024); !started) {
    log_line("relay device sync: " + started.error());
  }
  std::string reason = link.serve(queue, [waker] { waker->wake(); });
  waker->forget();
  queue->close();
  {
    std::lock_guard guard(sender_lock);
    if (relay_sender == queue) relay_sender.reset();
  }
  beast::error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
  // Let the aborted operations finish while the link still exists.
  context.restart();
  context.run();
  return reason;
}

std::string RelayClient::Impl::connect_and_serve(bool& established) {
  std::string address_text = relay_agent_address(settings.url, settings.name);
  auto address = parse_relay_address(address_text);
  if (!address) return address.error();
  auto authorization = relay_authorization(settings.agent_key);
  if (!authorization) return authorization.error();

  asio::io_context context;
  tcp::resolver resolver(context);
  beast::error_code error;
  auto endpoints = resolver.resolve(address->host, address->port, error);
  if (error) return error.message();
  if (endpoints.empty()) return "relay name does not resolve";
  tcp::endpoint endpoint = *endpoints.begin();
  if (address->transport == RelayTransport::plain && !endpoint.address().is_loopback()) {
    return "refusing plain ws to a relay that is not on this machine: the agent key would travel in the clear";
  }

  auto decorate = [&](auto& socket) {
    // A message's last bytes go out at once rather than when the relay has
    // acknowledged the ones before.
    beast::error_code ignored;
    beast::get_lowest_layer(socket).socket().set_option(tcp::no_delay(true), ignored);
    socket.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
    socket.set_option(websocket::stream_base::decorator([value = *authorization](websocket::request_type& request) {
      request.set(beast::http::field::authorization, value);
      request.set(beast::http::field::user_agent, relay_user_agent);
    }));
    socket.read_message_max(largest_message);
    socket.auto_fragment(false);  // one message, one frame
    socket.write_buffer_bytes(write_buffer_bytes);
    socket.binary(true);
  };
  auto upgrade = [&](auto& socket) -> beast::error_code {
    return run_step(context, [&](auto done) { socket.async_handshake(address->authority, address->target, done); });
  };

  if (address->transport == RelayTransport::plain) {
    websocket::stream<beast::tcp_stream> socket(context);
    beast::get_lowest_layer(socket).expires_after(connect_timeout);
    error = run_step(context, [&](auto done) { beast::get_lowest_layer(socket).async_connect(endpoint, done); });
    if (error) return error.message();
    beast::get_lowest_layer(socket).expires_never();
    decorate(socket);
    if (auto refused = upgrade(socket)) return "relay refused: " + refused.message();
    return serve_link(socket, context, established);
  }

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths(error);
  if (options.extra_ca_file) tls.load_verify_file(options.extra_ca_file->string(), error);
  if (error) return "relay refused: " + error.message();
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> socket(context, tls);
  socket.next_layer().set_verify_callback(ssl::host_name_verification(address->host));
  if (!SSL_set_tlsext_host_name(socket.next_layer().native_handle(), address->host.c_str())) {
    return "relay refused: cannot set the TLS server name";
  }
  beast::get_lowest_layer(socket).expires_after(connect_timeout);
  error = run_step(context, [&](auto done) { beast::get_lowest_layer(socket).async_connect(endpoint, done); });
  if (error) return error.message();
  beast::get_lowest_layer(socket).expires_after(handshake_timeout);
  error = run_step(context, [&](auto done) { socket.next_layer().async_handshake(ssl::stream_base::client, done); });
  if (error) return "relay refused: " + error.message();
  beast::get_lowest_layer(socket).expires_never();
  decorate(socket);
  if (auto refused = upgrade(socket)) return "relay refused: " + refused.message();
  return serve_link(socket, context, established);
}

void RelayClient::Impl::wait(int seconds) {
  if (options.time.wait_between_attempts) return options.time.wait_between_attempts(std::chrono::seconds(seconds));
  std::unique_lock guard(wait_lock);
  wait_wake.wait_for(guard, std::chrono::seconds(seconds), [&] { return stopping.load(); });
}

RelayClient::RelayClient(RelaySettings settings, RelayClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->options = std::move(options);
}

RelayClient::~RelayClient() = default;

void RelayClient::stop() {
  impl_->stopping = true;
  std::lock_guard guard(impl_->wait_lock);
  impl_->wait_wake.notify_all();
}

void RelayClient::run() {
  int backoff = first_backoff;
  while (!impl_->stopping) {
    bool established = false;
    std::string reason;
    try {
      reason = impl_->connect_and_serve(established);
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    if (established) backoff = first_backoff;
    {
      std::lock_guard guard(status_lock);
      if (established || !client_status.error) log_line("relay disconnected: " + reason);
      client_status.error = utf8_prefix(reason, 120);
      client_status.connected = false;
    }
    if (impl_->stopping) break;
    impl_->wait(backoff);
    backoff = std::min(backoff * 2, last_backoff);
  }
}

void relay_run(std::string url, std::string name, std::string agent_key) {
  RelayClient client({std::move(url), std::move(name), std::move(agent_key)});
  for (;;) client.run();
}

void start_relay_client_if_configured(const Json& config) {
  if (!config.is_object() || !config.contains("relay") || !config["relay"].is_object()) return;
  const Json& relay = config["relay"];
  auto started = start_detached_thread(
      [url = json_str(relay, "url"), name = json_str(relay, "name"), key = json_str(relay, "agent_key")] {
        relay_run(url, name, key);
      },
      1024 * 1024);
  if (!started) log_line("relay client not started: " + started.error());
}
