// The test relay's agent endpoint: accepting links, the plain ws handshake
// and what the agents send.
#include "support/test_relay_session.h"

namespace test_relay {
std::string lower(std::string text) {
  // The cast matters because std::tolower is undefined for negative values, which bytes above 127
  // have where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace test_relay

using namespace test_relay;

// Sorts a frame by its header. One with an id is a response piece and goes to the callback waiting
// for that id, or into scripted when none waits. One without an id is recorded in messages, and a
// push among them may be answered on the same link. A frame that does not decode is dropped.
void TestRelay::Impl::from_agent(const std::shared_ptr<AgentLink>& link, std::string_view message,
                                 const MessageOwner& owner) {
  auto frame = decode_relay_frame(message);
  if (!frame) return;
  const Json& header = frame->header;
  if (header.is_object() && header.contains("id")) {
    std::string id = header["id"].is_string() ? header["id"].get<std::string>() : "";
    auto waiter = waiting.find(id);
    if (waiter != waiting.end()) {
      // Copied first, because erase destroys the stored callback. Without a true "last" the entry
      // stays for the next piece.
      auto callback = waiter->second;
      if (header.value("last", false)) waiting.erase(waiter);
      callback(header, frame->body, owner);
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

bool TestRelay::Impl::admit_handshake(const TestRequest& seen, std::string& name) {
  note([&] { handshakes.push_back(seen); });
  // The prefix has 8 characters, so "/_agent/pc1" gives "pc1"; another target gives an empty name.
  // The caller gets the name even when the handshake is refused.
  name = seen.target.starts_with("/_agent/") ? seen.target.substr(8) : "";
  auto authorization = seen.headers.find("authorization");
  std::lock_guard guard(lock);
  auto found = key_hashes.find(name);
  return found != key_hashes.end() && authorization != seen.headers.end() &&
         authorization->second.starts_with("Bearer ") &&
         sha256_hex(authorization->second.substr(7)) == found->second;
}

void TestRelay::Impl::serve_plain_agent(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // each message goes out at once
  read_handshake(shared_from_this(), std::make_shared<beast::tcp_stream>(std::move(socket)));
}

void TestRelay::Impl::accept_agent() {
  auto self = shared_from_this();
  // The captured self keeps Impl alive while an accept is pending. Each success starts the next
  // accept; an error, such as the destructor closing the acceptor, ends the chain.
  agent_acceptor.async_accept([self](beast::error_code error, tcp::socket socket) {
    if (error) return;
    if (self->transport == Transport::ws) {
      self->serve_plain_agent(std::move(socket));
    } else {
      self->serve_tls_agent(std::move(socket));
    }
    self->accept_agent();
  });
}
