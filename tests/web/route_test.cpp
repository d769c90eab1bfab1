/*
 * Checks how the page reads its start data, the meta JSON and the address hash, and the rules for
 * polling, idling and the offline pill. Each call gets its input as arguments, so the checks need
 * no page. Input that can't be read gives empty fields or the home section.
 */
#include "web/route.h"

#include <gtest/gtest.h>

namespace {

TEST(FrontRouteTest, MetaFieldsAreTextAndUnreadableMetaIsEmpty) {
  auto local = dash::parse_meta(R"({"base":"/api","csrf":"c1","mode":"local"})");
  EXPECT_TRUE(local.local);
  EXPECT_FALSE(local.relay);
  EXPECT_EQ(local.base, "/api");
  EXPECT_EQ(local.csrf, "c1");

  auto relayed =
      dash::parse_meta(R"({"base":"/x","csrf":null,"mode":"remote","relay":1,"pc":7,"vapid":true})");
  EXPECT_FALSE(relayed.local);
  EXPECT_TRUE(relayed.relay);
  // null becomes empty text, while a number or a bool becomes its written form; relay is read as a
  // flag, so 1 is enough.
  EXPECT_EQ(relayed.csrf, "");
  EXPECT_EQ(relayed.pc, "7");
  EXPECT_EQ(relayed.vapid, "true");

  for (const char* unreadable : {"__ZUVA_META__", "", "[1,2]", "{\"base\":"}) {
    auto meta = dash::parse_meta(unreadable);
    EXPECT_FALSE(meta.local) << unreadable;
    EXPECT_EQ(meta.base, "") << unreadable;
  }
}

TEST(FrontRouteTest, HashGivesPairTokenOrConnectorRequest) {
  EXPECT_EQ(dash::parse_hash("#pair=abc-123").pair_token, "abc-123");
  // The plus becomes a space before %2B is decoded; the other way round, both would end as spaces.
  EXPECT_EQ(dash::parse_hash("#x=1&pair=a%2Bb+c").pair_token, "a+b c");
  EXPECT_FALSE(dash::parse_hash("#queue").found());
  EXPECT_FALSE(dash::parse_hash("").found());

  auto good = dash::parse_hash(
      "#oauth=client_id=cl&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s1&code_challenge=ch"
      "&response_type=code&code_challenge_method=S256");
  // Everything after #oauth= is a query of its own, so its & and = do not end the outer value.
  ASSERT_TRUE(good.connector);
  EXPECT_EQ(good.connector->client_id, "cl");
  EXPECT_EQ(good.connector->redirect_uri, "https://app.example/cb");
  EXPECT_EQ(good.connector->state, "s1");
  EXPECT_EQ(good.connector->code_challenge, "ch");
  EXPECT_TRUE(good.connector->ok);

  auto token_kind = dash::parse_hash("#oauth=client_id=cl&response_type=token&code_challenge_method=S256");
  ASSERT_TRUE(token_kind.connector);
  // A request that does not pass is still returned, with ok false, and a field it lacks is empty.
  EXPECT_FALSE(token_kind.connector->ok);
  EXPECT_EQ(token_kind.connector->redirect_uri, "");
}

TEST(FrontRouteTest, EveryHashShowsOneSection) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "home"},
      {"#", "home"},
      {"#overview", "home"},
      {"#live", "home"},
      {"#queue", "queue"},
      {"##queue", "queue"},
      {"#history", "history"},
      {"#activity", "activity"},
      {"#system", "activity"},
      {"#connect", "connect"},
      {"#settings", "settings"},
      {"#security", "security"},
      {"#pair=x", "home"},
      {"#Queue", "home"},
  };
  // Unknown and wrongly cased names fall back to home; extra leading # signs are dropped.
  for (const auto& [hash, section] : cases) EXPECT_EQ(dash::page_of_hash(hash), section) << hash;
}

TEST(FrontRouteTest, PollingIdleAndOfflinePill) {
  EXPECT_EQ(dash::poll_period_ms(false), 3000);
  EXPECT_EQ(dash::poll_period_ms(true), 5000);
  EXPECT_FALSE(dash::is_idle(false, 10'000'000, 0));
  EXPECT_FALSE(dash::is_idle(true, 300'000, 0));
  // The limit is strict: exactly 300000 ms is not yet idle, one more is.
  EXPECT_TRUE(dash::is_idle(true, 300'001, 0));
  EXPECT_EQ(dash::offline_pill(1), "<i class=\"dot r\"></i>Reconnecting…");
  EXPECT_EQ(dash::offline_pill(2), "<i class=\"dot r\"></i>Reconnecting…");
  EXPECT_EQ(dash::offline_pill(3), "<i class=\"dot r\"></i>Worker offline");
}

}  // namespace
