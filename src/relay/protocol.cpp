/*
 * Turns configuration and JSON into the text and bytes of the relay link, and back.
 * relay_agent_address builds the address that parse_relay_address splits into what a connection
 * needs. Both frame encoders start from frame_head, so decode_relay_frame reads either. Large
 * responses are cut into numbered pieces whose count, header and body slice follow from the same
 * piece size.
 */
#include "relay/protocol.h"

#include <algorithm>

std::string relay_agent_address(std::string_view url, std::string_view name) {
  std::string address(url);
  while (!address.empty() && address.back() == '/') address.pop_back();
  // Only the four letters are replaced, so the "s" of "https" stays and gives "wss". A url without
  // "http" keeps its scheme.
  if (size_t at = address.find("http"); at != std::string::npos) address.replace(at, 4, "ws");
  return address + "/_agent/" + std::string(name);
}

namespace {

bool is_port_text(std::string_view text) {
  // These checks keep std::stoul from throwing: there is at least one digit, nothing but digits,
  // and too few of them to overflow. 65535 passes, 65536 does not.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

Result<RelayAddress> parse_relay_address(std::string_view address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return fail("bad relay address: no scheme");
  std::string scheme = ascii_lower(address.substr(0, scheme_end));
  RelayAddress parsed;
  if (scheme == "wss") {
    parsed.transport = RelayTransport::tls;
  } else if (scheme == "ws") {
    parsed.transport = RelayTransport::plain;
  } else {
    return fail("relay refused: the scheme must be ws or wss, not \"" + scheme + "\"");
  }
  std::string_view rest = address.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // A fragment is never part of an HTTP request target, so it is cut off here.
  if (size_t fragment = target.find('#'); fragment != std::string_view::npos) target = target.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) return fail("bad relay address: user part");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so with brackets the port is looked for only after the
  // "]": "[a:b]:81" gives host "a:b" and port "81".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("bad relay address: unclosed [");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("bad relay address: text after ]");
      port = after.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("bad relay url");
  // An empty port, as in "host:", is accepted and gets the scheme's default below.
  if (!port.empty() && !is_port_text(port)) return fail("bad relay address: bad port");
  // Spaces and control characters would break the request line or header this text ends up in. The
  // unsigned type matters: as signed values, bytes from 128 up would be negative and refused too.
  for (unsigned char c : host) {
    if (c <= 32 || c == 127) return fail("bad relay address: bad host");
  }
  for (unsigned char c : target) {
    if (c <= 32 || c == 127) return fail("bad relay address: bad path");
  }
  parsed.host = std::string(host);
  parsed.port = !port.empty() ? std::string(port) : parsed.transport == RelayTransport::tls ? "443" : "80";
  parsed.authority = std::string(authority);
  // A request target has to begin with "/", so "?a=1" becomes "/?a=1".
  parsed.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  return parsed;
}

Result<std::string> relay_authorization(std::string_view agent_key) {
  std::string value = "Bearer " + std::string(agent_key);
  for (unsigned char c : value) {
    // This also refuses CR and LF, which would end the header line early.
    if ((c < 32 || c > 126) && c != '\t') return fail("bad key");
  }
  return value;
}

namespace {

// The length and the header of a frame, with capacity for its body.
std::string frame_head(const Json& header, size_t body_bytes) {
  std::string header_text = json_compact(header);
  uint32_t length = static_cast<uint32_t>(header_text.size());
  std::string message;
  message.reserve(4 + header_text.size() + body_bytes);
  // Highest byte first: a header of 300 bytes gives 00 00 01 2c. The body's length is not written;
  // the body is whatever follows the header.
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xff));
  message += header_text;
  return message;
}

}  // namespace

std::string encode_relay_frame(const Json& header, std::string_view body) {
  std::string message = frame_head(header, body.size());
  message.append(body);
  return message;
}

std::string encode_relay_frame_with_room(const Json& header, size_t body_bytes) {
  std::string message = frame_head(header, body_bytes);
  // Stays within the capacity frame_head reserved, so nothing is moved. The added bytes are zero
  // until the caller fills them.
  message.resize(message.size() + body_bytes);
  return message;
}

Result<RelayFrame> decode_relay_frame(std::string_view message) {
  if (message.size() < 4) return fail("message of " + std::to_string(message.size()) + " bytes");
  uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(message[i]);
  // The size check above keeps this subtraction from wrapping. Equal sizes are fine and mean an
  // empty body.
  if (message.size() - 4 < length) return fail("header longer than the message");
  auto header = parse_json_text(message.substr(4, length));
  if (!header) return fail("header: " + header.error());
  return RelayFrame{std::move(*header), message.substr(4 + length)};
}

size_t relay_piece_count(size_t body_bytes) {
  // Rounds up: 524,288 bytes make one piece, 524,289 make two. An empty body still gets one piece,
  // since piece 0 carries the status.
  return std::max<size_t>(1, (body_bytes + relay_piece_bytes - 1) / relay_piece_bytes);
}

Json response_piece_header(const Json& id, size_t index, size_t count, uint16_t status, const Json& headers) {
  Json header = {{"id", id}, {"i", index}, {"last", index + 1 == count}};
  if (index == 0) {
    header["status"] = status;
    header["headers"] = headers;
  }
  return header;
}

std::string encode_response_piece(const Json& id, size_t index, size_t count, uint16_t status,
                                  const Json& headers, std::string_view body) {
  Json header = response_piece_header(id, index, count, status, headers);
  // Both ends are clamped, so substr cannot throw. Of 600,000 bytes, piece 0 takes the first
  // 524,288 and piece 1 the other 75,712; an empty body gives an empty slice.
  size_t begin = std::min(body.size(), index * relay_piece_bytes);
  size_t end = std::min(body.size(), begin + relay_piece_bytes);
  return encode_relay_frame(header, body.substr(begin, end - begin));
}
