/*
 * Feeds hand-built CBOR to the parsers that pull the authenticator data and the credential key out
 * of a passkey registration. The inputs are put together with the test_cbor helpers, with raw
 * bytes spliced in where a malformed head is needed. They pin down the nesting limit, declared
 * sizes larger than the input, and the two kinds of failure text.
 */
#include "access/webauthn_data.h"

#include <gtest/gtest.h>

#include "support/soft_authenticator.h"

using namespace std::string_literals;
using namespace test_cbor;

namespace {

// The innermost integer counts as a level, so nested(1) is 0 and nested(3) is [[0]]. Placed inside
// a map, nested(255) makes 256 levels in all.
std::string nested(int levels) {
  std::string item = integer(0);
  for (int i = 1; i < levels; ++i) item = array({item});
  return item;
}

}  // namespace

TEST(AttestationParseTest, ReadsTheAuthDataOfWellFormedCborWithinItsLimits) {
  const std::string auth_data = "the authenticator data";
  // "bad attestation" stands for bytes that break CBOR or its limits, "no authData" for sound CBOR
  // without a byte string under that text key. The s suffix on a literal keeps its zero bytes,
  // which would otherwise end the string.
  struct Case {
    std::string name;
    std::string object;
    std::string expected;  // the auth data, or the failure text
  } cases[] = {
      {"plain", attestation_object(auth_data), auth_data},
      {"trailing bytes ignored", attestation_object(auth_data) + "\xff\x00garbage", auth_data},
      {"indefinite byte string",
       map({{text("authData"), "\x5f"s + bytes("the ") + bytes("authenticator data") + "\xff"}}), auth_data},
      {"256 levels", map({{text("x"), nested(255)}, {text("authData"), bytes(auth_data)}}), auth_data},
      {"257 levels", map({{text("x"), nested(256)}, {text("authData"), bytes(auth_data)}}),
       "bad attestation"},
      {"truncated", attestation_object(auth_data).substr(0, 30), "bad attestation"},
      {"empty", "", "bad attestation"},
      {"map claiming 2^62 entries",
       "\xbb\x40\x00\x00\x00\x00\x00\x00\x00"s + text("authData") + bytes(auth_data), "bad attestation"},
      {"array claiming 2^32 entries", map({{text("x"), "\x9a\xff\xff\xff\xff"s}}), "bad attestation"},
      {"string longer than the input", "\xa1"s + text("authData") + "\x5a\x00\x01\x00\x00"s + "abc",
       "bad attestation"},
      {"reserved head", "\xa1"s + text("authData") + "\x5c", "bad attestation"},
      {"stray break", "\xa1"s + text("authData") + "\xff", "bad attestation"},
      {"indefinite chunk of another type", map({{text("authData"), "\x5f"s + text("abc") + "\xff"}}),
       "bad attestation"},
      {"not a map", array({text("authData"), bytes(auth_data)}), "no authData"},
      {"text value", map({{text("authData"), text(auth_data)}}), "no authData"},
      {"byte-string key", map({{bytes("authData"), bytes(auth_data)}}), "no authData"},
  };
  for (const Case& c : cases) {
    auto parsed = attestation_auth_data(c.object);
    EXPECT_EQ(parsed ? *parsed : parsed.error(), c.expected) << c.name;
  }
}

TEST(AttestationParseTest, CoseKeyWithAHugeDeclaredCountIsABadKey) {
  // The credential id is sound, so parsing gets as far as the key, whose map head declares 2^60
  // entries with none following.
  std::string data = authenticator_data("localhost", 0x45, 0,
                                        std::make_pair("id"s, "\xbb\x10\x00\x00\x00\x00\x00\x00\x00"s));
  auto credential = attested_credential(data, 0x45);
  ASSERT_FALSE(credential);
  EXPECT_EQ(credential.error(), "bad key");
}

TEST(AttestationParseTest, FuzzFindingOfAHugeMapIsRefusedWithoutAllocating) {
  // Found by the fuzzer: a map head with an 8-byte count inside the object.
  auto found = base64_decode(
      "o2NmAACtra2tra2tra2tra2trQAAAKNjZm10ZG5vbmVwb2ludG1heC1zAAAAAB0dHZlc87qDHZdjRQAAAAEAAAAAAAYAAAAAAAAAAA"
      "AAAAAAABAUkQnyY2Jsb3YsD0KWDgJRIHeaI+h/s0raVExmYvI=");
  // Checks the literal itself first, so a damaged sample is not mistaken for a refusal by the
  // parser.
  ASSERT_TRUE(found);
  auto parsed = attestation_auth_data(*found);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "bad attestation");
}
