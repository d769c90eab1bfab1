/*
 * Compares the web codec with the worker's own in both directions, then checks inputs that must
 * decode to nothing.
 */
#include "web/base64url.h"

#include <gtest/gtest.h>

#include "base/util.h"

namespace {

// Every length around the group boundaries, checked against the worker's own codec.
TEST(FrontBase64urlTest, AgreesWithTheWorkersCodecAtEveryLength) {
  // Base64 works on groups of three bytes, so 0 to 67 meets each remainder many times.
  for (size_t length = 0; length <= 67; ++length) {
    std::string bytes = random_bytes(length);
    std::string text = js::b64u(bytes);
    EXPECT_EQ(text, base64url_encode(bytes)) << length;
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(js::unb64u(text), bytes) << length;
    EXPECT_EQ(js::unb64u(base64_encode(bytes)), bytes) << "standard base64 of " << length;
  }
}

TEST(FrontBase64urlTest, TextThatDoesNotDecodeGivesNoBytes) {
  EXPECT_EQ(js::unb64u("-_8"), "\xfb\xff");
  EXPECT_EQ(js::unb64u("+/8="), "\xfb\xff");
  // One character left over carries six bits, too few for a byte.
  for (const char* text : {"A", "AAAAA", "AB!D", "AB CD", "ab\n", "é"}) {
    EXPECT_EQ(js::unb64u(text), "") << text;
  }
}

}  // namespace
