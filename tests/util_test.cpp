#include "util.h"

#include <gtest/gtest.h>

TEST(HexTest, EncodesLowercase) { EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff"); }
