/*
 * Checks how failed unlock tries are stored, counted and turned into a waiting time. The fixture's
 * clock and saved state stand in for the real ones: a test moves the clock, records failures
 * through the saved "fails" list, then asks how long a client must wait. Five failures within 900
 * seconds lock one client, and thirty across all clients lock everyone when the global rule is
 * asked for.
 */
#include "access/limiter.h"

#include <gtest/gtest.h>

#include "access/auth.h"
#include "support/auth_world.h"

namespace {

class LimiterTest : public ::testing::Test {
 protected:
  // One failed try of the client at the world's current time.
  void fail_once(const std::string& client, const std::string& what = "wrong authenticator code") {
    // The lock covers both the load and the save, so no other writer can slip in between and have
    // its change overwritten.
    std::lock_guard guard(auth_lock());
    Json state = load_auth_state().value();
    ASSERT_TRUE(record_failed_try(state, what, client));
  }
  // Zero means not locked. An error also returns 0, but the failed expectation keeps it from
  // passing as an open door.
  uint64_t wait(const std::string& client, LockoutRule rule = LockoutRule::per_client) {
    auto seconds = lockout_seconds(client, rule);
    EXPECT_TRUE(seconds) << seconds.error();
    return seconds ? *seconds : 0;
  }

  AuthWorld world_;
  // Must stay below world_, because members are initialised in the order they are declared and
  // this one reads its clock.
  const double start_ = world_.now;
};

}  // namespace

TEST_F(LimiterTest, FifthTryLocksUntilTheFifthNewestLeavesTheWindow) {
  for (int i = 0; i < 4; ++i) {
    world_.now = start_ + 10 * i;
    fail_once("1.2.3.4");
  }
  // Looks ahead with only four tries on record, then the clock goes back to 40 for the fifth. At
  // 50 the wait is 0 + 900 - 50 = 850.
  world_.now = start_ + 45;
  EXPECT_EQ(wait("1.2.3.4"), 0u);
  world_.now = start_ + 40;
  fail_once("1.2.3.4");
  world_.now = start_ + 50;
  EXPECT_EQ(wait("1.2.3.4"), 850u);
  world_.now = start_ + 50.5;
  EXPECT_EQ(wait("1.2.3.4"), 849u);  // truncated
  world_.now = start_ + 905;         // the try at 0 has left: four remain
  EXPECT_EQ(wait("1.2.3.4"), 0u);
  EXPECT_EQ(wait("1.2.3.5"), 0u);
}

TEST_F(LimiterTest, ClientKeysDifferingInCaseAreDifferentClients) {
  for (int i = 0; i < 5; ++i) fail_once("abc");
  EXPECT_EQ(wait("abc"), 900u);
  EXPECT_EQ(wait("ABC"), 0u);
}

// Each client fails once, at 0 to 29 seconds, so no client is locked by its own tries. At 100 the
// wait is 0 + 900 - 100 = 800; at 900 the first try has left and 29 remain.
TEST_F(LimiterTest, GlobalRuleCountsEveryClientOnlyWhenAskedFor) {
  for (int i = 0; i < 30; ++i) {
    world_.now = start_ + i;
    fail_once("client " + std::to_string(i));
  }
  world_.now = start_ + 100;
  EXPECT_EQ(wait("never failed", LockoutRule::with_global), 800u);  // the oldest of the 30 is at start
  EXPECT_EQ(wait("client 3", LockoutRule::with_global), 800u);
  EXPECT_EQ(wait("never failed", LockoutRule::per_client), 0u);
  world_.now = start_ + 900;
  EXPECT_EQ(wait("never failed", LockoutRule::with_global), 0u);
}

TEST_F(LimiterTest, MalformedAndOldEntriesAreIgnoredAndDroppedAtTheNextTry) {
  // Only a pair of number and string counts. An age of exactly 900 seconds is out and 899 is in;
  // survivors keep their stored order, not the order of time.
  const double now = world_.now;
  Json fails = Json::array();
  fails.push_back(Json::array({now}));
  fails.push_back(Json::array({"x", "c"}));
  fails.push_back(Json::array({now, 5}));
  fails.push_back("junk");
  fails.push_back(Json::array({now, "c", "extra"}));
  fails.push_back(Json::array({now - 900, "c"}));
  fails.push_back(Json::array({now + 60, "c"}));
  fails.push_back(Json::array({now - 899, "c"}));
  world_.store(Json{{"fails", fails}});
  Json state = load_auth_state().value();
  std::vector<FailedTry> recent = recent_failures(state);
  ASSERT_EQ(recent.size(), 2u);  // a future try counts too
  EXPECT_EQ(recent[0].time, world_.now + 60);
  EXPECT_EQ(recent[1].time, world_.now - 899);
  fail_once("c");
  EXPECT_EQ(
      world_.stored()["fails"].dump(),
      Json::array({Json::array({now + 60, "c"}), Json::array({now - 899, "c"}), Json::array({now, "c"})})
          .dump());
  // A "fails" value that is no array reads as no failures instead of an error.
  world_.store(Json{{"fails", "not a list"}});
  EXPECT_EQ(wait("c"), 0u);
}

TEST_F(LimiterTest, TheListKeepsTheNewest200EarlierTriesAndTheNewOne) {
  Json fails = Json::array();
  // All entries are 1 to 250 seconds old, well inside the window, so only the cap drops any. The
  // first 50 go, which leaves "old 50" in front.
  for (int i = 0; i < 250; ++i)
    fails.push_back(Json::array({world_.now - 250 + i, "old " + std::to_string(i)}));
  world_.store(Json{{"fails", fails}});
  fail_once("new");
  Json written = world_.stored()["fails"];
  ASSERT_EQ(written.size(), 201u);
  EXPECT_EQ(written[0][1], "old 50");
  EXPECT_EQ(written[199][1], "old 249");
  EXPECT_EQ(written[200], Json::array({world_.now, "new"}));
}

TEST_F(LimiterTest, EachTryIsLoggedWithWhatFailedAndNoSecret) {
  fail_once("c", "wrong authenticator code");
  fail_once("c", "app pairing link");
  EXPECT_EQ(world_.log_count("dashboard: failed unlock (wrong authenticator code)"), 1u);
  EXPECT_EQ(world_.log_count("dashboard: failed unlock (app pairing link)"), 1u);
}

TEST_F(LimiterTest, TryThatCannotBeSavedIsReportedAndNotCounted) {
  world_.break_saves();
  for (int i = 0; i < 5; ++i) {
    std::lock_guard guard(auth_lock());
    // Each round loads the state afresh, so a failed save leaves nothing behind in memory. Five
    // saved tries would have locked this client.
    Json state = load_auth_state().value();
    EXPECT_FALSE(record_failed_try(state, "wrong authenticator code", "c"));
  }
  EXPECT_EQ(world_.log_count("dashboard: failed unlock"), 0u);
  EXPECT_EQ(world_.log_count("cannot save auth: "), 5u);
  world_.mend_saves();
  EXPECT_EQ(wait("c"), 0u);
}
