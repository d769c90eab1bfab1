/*
 * Checks the relay wire format from the outside: building the agent's address, splitting it into
 * connection parts, the authorization value, and the framing of messages. A frame is a four-byte
 * big-endian header length, a JSON header and a raw body, and the tests encode, inspect the bytes
 * and decode again. Long answers are cut into pieces of 524,288 bytes, each sent as a frame of its
 * own. The cases share no state, so they can run in any order.
 */
#include "relay/protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayProtocolTest, AgentAddressReplacesOnlyTheSchemesHttp) {
  struct Case {
    const char* url;
    const char* name;
    const char* address;
  } cases[] = {
      {"https://relay.example/", "studio", "wss://relay.example/_agent/studio"},
      {"http://relay.example", "studio", "ws://relay.example/_agent/studio"},
      {"https://httpbin.example///", "pc", "wss://httpbin.example/_agent/pc"},
      {"https://r.example:8443/base/", "pc", "wss://r.example:8443/base/_agent/pc"},
      {"", "pc", "/_agent/pc"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_agent_address(c.url, c.name), c.address) << c.url;
}

TEST(RelayProtocolTest, AddressPartsAndDefaultPorts) {
  auto tls = parse_relay_address("wss://relay.example/_agent/studio");
  ASSERT_TRUE(tls.ok()) << tls.error();
  EXPECT_EQ(tls->transport, RelayTransport::tls);
  EXPECT_EQ(tls->host, "relay.example");
  // With no port in the address, wss falls back to 443, and the authority stays as written,
  // without the port.
  EXPECT_EQ(tls->port, "443");
  EXPECT_EQ(tls->authority, "relay.example");
  EXPECT_EQ(tls->target, "/_agent/studio");

  auto plain = parse_relay_address("ws://127.0.0.1:9000/base/_agent/pc");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->transport, RelayTransport::plain);
  EXPECT_EQ(plain->port, "9000");
  EXPECT_EQ(plain->authority, "127.0.0.1:9000");
  EXPECT_EQ(plain->target, "/base/_agent/pc");

  auto v6 = parse_relay_address("ws://[::1]:81/_agent/pc");
  ASSERT_TRUE(v6.ok()) << v6.error();
  // The host loses its brackets but the authority keeps them, since a colon inside the IPv6
  // address could otherwise be read as the start of the port.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->authority, "[::1]:81");
}

TEST(RelayProtocolTest, UnusableAddressesAreRefusedWithTheirReason) {
  struct Case {
    const char* address;
    const char* error_prefix;
  } cases[] = {
      {"/_agent/pc", "bad relay address"},
      {"wss:///_agent/pc", "bad relay url"},
      {"ftp://relay.example/_agent/pc", "relay refused: the scheme must be ws or wss"},
      {"wss://relay.example:99999/_agent/pc", "bad relay address"},
      {"wss://user@relay.example/_agent/pc", "bad relay address"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relay_address(c.address);
    ASSERT_FALSE(parsed.ok()) << c.address;
    EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.address << ": " << parsed.error();
  }
}

TEST(RelayProtocolTest, AuthorizationRefusesKeysThatCannotTravelInAHeader) {
  // A tab is accepted although it is a control character. The loop below covers what is refused: a
  // newline, DEL, bytes above 0x7f and NUL.
  EXPECT_EQ(relay_authorization("abc\tdef").value(), "Bearer abc\tdef");
  for (std::string key : {std::string("a\nb"), std::string("a\x7f"), std::string("\xc3\xa9"), std::string(1, '\0')}) {
    auto value = relay_authorization(key);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), "bad key");
  }
}

TEST(RelayProtocolTest, FrameRoundTripCountsHeaderBytesNotCharacters) {
  // The explicit length of 3 keeps the NUL in the body; a plain literal would end at "x".
  std::string message = encode_relay_frame(Json{{"t", "é"}, {"a", 1}}, std::string("x\0y", 3));
  const std::string header = R"({"a":1,"t":"é"})";
  // The header has 15 characters but 16 bytes, because "é" takes two in UTF-8, so the prefix must
  // be 00 00 00 10. Keys come out sorted, which is why "a" precedes "t" although it was given
  // second.
  ASSERT_EQ(message.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(header.size()));
  EXPECT_EQ(message.substr(4, header.size()), header);
  auto frame = decode_relay_frame(message);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header, (Json{{"a", 1}, {"t", "é"}}));
  EXPECT_EQ(frame->body, std::string("x\0y", 3));
}

TEST(RelayProtocolTest, ShortOrBrokenMessagesAreDropped) {
  std::string header = "{}";
  // The prefix promises 9 header bytes and 2 follow, so a decoder that trusted it would read past
  // the end.
  std::string too_long = std::string("\0\0\0\x09", 4) + header;
  std::string not_json = std::string("\0\0\0\x03", 4) + "{a}";
  for (const std::string& message : {std::string("\0\0\0", 3), too_long, not_json, std::string()}) {
    EXPECT_FALSE(decode_relay_frame(message)) << message.size();
  }
  // A message may end right after its header; the body is then empty and the frame is still valid.
  std::string empty_message = std::string("\0\0\0\x02", 4) + "{}";
  auto empty_object = decode_relay_frame(empty_message);
  ASSERT_TRUE(empty_object);
  EXPECT_TRUE(empty_object->body.empty());
}

TEST(RelayProtocolTest, AnswersArePiecesOfHalfAMebibyte) {
  // The count rounds up, and an empty body still needs one piece to carry the status. 34,603,008
  // is exactly 66 times 524,288, so no extra piece is added.
  EXPECT_EQ(relay_piece_count(0), 1u);
  EXPECT_EQ(relay_piece_count(524'288), 1u);
  EXPECT_EQ(relay_piece_count(524'289), 2u);
  EXPECT_EQ(relay_piece_count(34'603'008), 66u);

  std::string empty_piece = encode_response_piece("r1", 0, 1, 204, Json::object(), "");
  auto empty = decode_relay_frame(empty_piece);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header, (Json{{"headers", Json::object()}, {"i", 0}, {"id", "r1"}, {"last", true}, {"status", 204}}));
  EXPECT_TRUE(empty->body.empty());

  // One byte more than a piece holds. Piece 1 starts at offset 524,288 and so contains just the
  // final 'z'. The caller passes the whole body and the encoder picks the slice.
  std::string body(524'289, 'b');
  body.back() = 'z';
  std::string second_piece = encode_response_piece(7, 1, 2, 200, Json::object(), body);
  auto second = decode_relay_frame(second_piece);
  ASSERT_TRUE(second);
  // Status and headers are absent here, unlike in piece 0 above. The id keeps its JSON type, a
  // number here and a string there.
  EXPECT_EQ(second->header, (Json{{"i", 1}, {"id", 7}, {"last", true}}));
  EXPECT_EQ(second->body, "z");
}

}  // namespace
