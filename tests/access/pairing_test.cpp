/*
 * Drives the pairing-link functions against the state, clock and log of an AuthWorld that each
 * test gets fresh. A code is created, then checked or consumed, and the tests read the stored
 * "pair" entry, the failure list and the log to see what each call left behind. Time moves by
 * changing world_.now, so expiry is tested without waiting.
 */
#include "access/pairing.h"

#include <gtest/gtest.h>

#include "support/auth_world.h"

namespace {

class PairingTest : public ::testing::Test {
 protected:
  AuthWorld world_;
};

}  // namespace

TEST_F(PairingTest, CodeWorksFor900SecondsAndIsStoredAsItsHash) {
  const std::string code = create_pairing_link().value();
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(world_.stored()["pair"], (Json{{"hash", sha256_hex(code)}, {"expires", world_.now + 900}}));
  EXPECT_EQ(read_file(auth_state_path())->find(code), std::string::npos);
  EXPECT_EQ(world_.log_count("dashboard: pairing link created"), 1u);
  EXPECT_EQ(world_.log().find(code), std::string::npos);
  // The limit is exclusive: 899 seconds after creation the code still works, at exactly 900 it is
  // refused.
  world_.now += 899;
  EXPECT_TRUE(check_pair_code(code).value());
  world_.now += 1;
  EXPECT_FALSE(check_pair_code(code).value());
  EXPECT_FALSE(consume_pair_code(code).value());
  EXPECT_FALSE(world_.stored()["pair"].is_null()) << "a failed test writes nothing";
}

TEST_F(PairingTest, CheckingKeepsTheCodeAndConsumingUsesItUp) {
  const std::string code = create_pairing_link().value();
  EXPECT_TRUE(check_pair_code(code).value());
  EXPECT_TRUE(check_pair_code(code).value());
  // A wrong code must not use up the stored one, or the right code on the next line would fail.
  EXPECT_FALSE(consume_pair_code(code.substr(1)).value());
  EXPECT_TRUE(consume_pair_code(code).value());
  EXPECT_TRUE(world_.stored()["pair"].is_null());
  EXPECT_FALSE(consume_pair_code(code).value());
}

TEST_F(PairingTest, NewLinkReplacesTheOldAndEmptyCodesNeverWork) {
  EXPECT_FALSE(check_pair_code("").value());
  const std::string first = create_pairing_link().value();
  const std::string second = create_pairing_link().value();
  EXPECT_FALSE(check_pair_code(first).value());
  EXPECT_TRUE(check_pair_code(second).value());
  EXPECT_FALSE(check_pair_code("").value());
  // Hash and expiry both fit here, so the refusal has to come from the code being empty.
  EXPECT_FALSE(pair_code_valid(Json{{"pair", {{"hash", sha256_hex("")}, {"expires", world_.now + 10}}}}, ""));
  EXPECT_FALSE(pair_code_valid(Json{{"pair", {{"hash", sha256_hex("x")}}}}, "x")) << "no expiry is expired";
  EXPECT_FALSE(pair_code_valid(Json{{"pair", {{"hash", sha256_hex("x")}, {"expires", "later"}}}}, "x"));
}

TEST_F(PairingTest, WrongCodesCountAsFailedTriesOfTheClient) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_bad_pairing_code("7.7.7.7"));
  const Json fails = world_.stored()["fails"];
  ASSERT_EQ(fails.size(), 3u);
  for (const Json& entry : fails) EXPECT_EQ(entry[1], "7.7.7.7");
  EXPECT_EQ(world_.log_count("dashboard: failed unlock (app pairing link)"), 3u);
}

TEST_F(PairingTest, LinkThatCannotBeSavedIsNotHandedOut) {
  world_.break_saves();
  // A failed save comes back as an error result, and the log line for a created link must not
  // appear either.
  EXPECT_FALSE(create_pairing_link());
  EXPECT_FALSE(record_bad_pairing_code("c"));
  EXPECT_EQ(world_.log_count("pairing link created"), 0u);
}
