#include "util.h"

#include <gtest/gtest.h>

TEST(HexTest, EncodesLowercase) { EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff"); }

TEST(Base64Test, StandardAlphabetNeedsItsPadding) {
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\x01", 3)), "+/8B");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("YWI=").value(), "ab");
  EXPECT_EQ(base64_decode("").value(), "");
  for (const char* bad : {"YWI", "YQ", "YQ=", "Y===", "-_8B", "YW=I", "YR=="}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

TEST(Utf8PrefixTest, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
}

TEST(Sha256HasherTest, PiecesGiveTheWholeDigest) {
  Sha256Hasher hasher;
  hasher.update("hello ");
  hasher.update("world");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("hello world"));
}
