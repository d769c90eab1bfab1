// The link between the worker and the relay as bytes: the agent address built
// from the configuration, the handshake's own header values, and RelayFrame,
// the one binary WebSocket message format (4-byte big-endian header length,
// compact JSON header, body). Pure functions, safe from any thread; the
// socket side lives in relay/client.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/util.h"

inline constexpr std::string_view relay_user_agent = "zuva-agent/2.0";
// Body bytes per response piece.
inline constexpr size_t relay_piece_bytes = 524'288;

// "{url without trailing '/'}/_agent/{name}" with the first "http" of the url
// turned into "ws" (https -> wss, http -> ws).
std::string relay_agent_address(std::string_view url, std::string_view name);

enum class RelayTransport { plain, tls };

// An agent address taken apart for connecting. `authority` is the Host
// header (host, and ":port" when the address names one); `target` the
// request target ("/" at least).
struct RelayAddress {
  RelayTransport transport = RelayTransport::tls;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the address's port, else 443 for wss and 80 for ws
  std::string authority;
  std::string target;
};

// Errors: "bad relay url" when there is no host, "relay refused: ..." for a
// scheme other than ws or wss, "bad relay address: ..." when unparsable.
Result<RelayAddress> parse_relay_address(std::string_view address);

// "Bearer {agent_key}", or "bad key" when a byte of it could not travel in a
// header (outside 32..126 and not a tab). The key itself is never in an error.
Result<std::string> relay_authorization(std::string_view agent_key);

struct RelayFrame {
  Json header;
  std::string_view body;  // points into the decoded message
};

std::string encode_relay_frame(const Json& header, std::string_view body);
// The same with room for a body of `body_bytes` at the message's end, for
// the caller to fill in place (a file is read straight into it).
std::string encode_relay_frame_with_room(const Json& header, size_t body_bytes);
// Fails, with the reason, for a message shorter than 4 bytes or than 4 +
// header length, or whose header parse_json_text refuses (not JSON, or nested
// deeper than json_max_depth): such messages are dropped without an answer.
Result<RelayFrame> decode_relay_frame(std::string_view message);
// The frame's body points into the message, which must outlive it.
Result<RelayFrame> decode_relay_frame(std::string&& message) = delete;

// Number of response pieces for a body of this many bytes (at least 1).
size_t relay_piece_count(size_t body_bytes);
// The header of response piece `index` of `count`: {id, i, last} and on
// piece 0 also {status, headers}.
Json response_piece_header(const Json& id, size_t index, size_t count, uint16_t status, const Json& headers);
// Response piece `index` of `count` whose body is that piece's slice of `body`.
std::string encode_response_piece(const Json& id, size_t index, size_t count, uint16_t status,
                                  const Json& headers, std::string_view body);
