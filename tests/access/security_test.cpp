/*
 * Checks the status listing of passkeys, sessions and lockout, the signing out of devices, and the
 * marking of a session as verified. The tests write a state by hand, make their calls and compare
 * the returned JSON, or the state and log left behind. In the state a session is keyed by the hash
 * of its token, while the sid inside the record is what listings and sign-outs go by.
 */
#include "access/security.h"

#include <gtest/gtest.h>

#include "access/limiter.h"
#include "runtime/app.h"
#include "support/auth_world.h"

namespace {

class SecurityTest : public ::testing::Test {
 protected:
  // The lifetime counts from world_.now, so an expires_in of 0 makes a session that is expired
  // already.
  Json session(const std::string& sid, double last_seen, double expires_in = 3600) const {
    return Json{{"sid", sid},
                {"email", "owner"},
                {"created", world_.now - 10},
                {"expires", world_.now + expires_in},
                {"last_seen", last_seen},
                {"verified_at", world_.now - 10},
                {"method", "passkey"},
                {"ua", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) Safari/604.1"},
                {"csrf", "c"}};
  }
  std::vector<std::string> listed_sids(const Json& overview) const {
    std::vector<std::string> sids;
    for (const Json& entry : overview["sessions"]) sids.push_back(json_str(entry, "sid"));
    return sids;
  }
  // Collects the sids in the order of the keys a, b, c, so the expected lists can have a fixed
  // order.
  std::vector<std::string> stored_sids() const {
    std::vector<std::string> sids;
    const Json sessions = world_.stored()["sessions"];
    for (const auto& [hash, record] : sessions.items()) sids.push_back(json_str(record, "sid"));
    return sids;
  }

  AuthWorld world_;
};

}  // namespace

TEST_F(SecurityTest, OverviewListsPasskeysAppAndLiveSessionsNewestFirst) {
  Json no_last_seen = session("00000004", 0);
  no_last_seen.erase("last_seen");
  const std::string cred_id(43, 'k');
  // Session e was seen at 400 but expires exactly now, so it is left out, while f with one second
  // left is listed first. The one without last_seen sorts behind all the others.
  world_.store(Json{{"passkeys",
                     {{{"cred_id", cred_id}, {"name", "Laptop"}, {"created", 5.5}, {"last_used", nullptr}},
                      {{"rp", "relay.example.com"}}}},
                    {"totp", {{"secret", "S"}, {"created", 7.25}, {"last_step", 1}}},
                    {"sessions",
                     {{"a", session("00000001", 100)},
                      {"b", session("00000002", 300)},
                      {"c", session("00000003", 200)},
                      {"d", no_last_seen},
                      {"e", session("0000000e", 400, 0)},
                      {"f", session("0000000f", 500, 1)}}}});
  Json overview = auth_status_json("00000003", "").value();
  EXPECT_EQ(listed_sids(overview),
            (std::vector<std::string>{"0000000f", "00000002", "00000003", "00000001", "00000004"}));
  Json current = overview["sessions"][2];
  // Comparing the whole object also proves what stays out of the listing: the csrf value, the
  // email and the raw browser text, which is reduced to a device name.
  EXPECT_EQ(current, Json::parse(R"({"created":)" + Json(world_.now - 10).dump() +
                                 R"(,"current":true,"device":"iPhone Safari","expires":)" +
                                 Json(world_.now + 3600).dump() +
                                 R"(,"last_seen":200,"method":"passkey","sid":"00000003"})"));
  EXPECT_FALSE(overview["sessions"][0]["current"].get<bool>());
  EXPECT_TRUE(overview["sessions"][4]["last_seen"].is_null());
  EXPECT_EQ(overview["passkeys"][0],
            Json::parse(R"({"created":5.5,"full_id":")" + cred_id +
                        R"(","id":"kkkkkkkkkkkk","last_used":null,"name":"Laptop","site":"localhost"})"));
  // A record with nothing but its rp is still listed: missing fields come back as null, except the
  // short id, which is empty text. The record above has no rp and shows localhost as its site.
  EXPECT_EQ(overview["passkeys"][1], Json::parse(R"({"created":null,"full_id":null,"id":"","last_used":null,
                                                     "name":null,"site":"relay.example.com"})"));
  EXPECT_EQ(overview["totp"], true);
  EXPECT_EQ(overview["totp_created"], 7.25);
  EXPECT_EQ(overview["locked_for"], 0);
}

TEST_F(SecurityTest, LockedForIsTheWaitOfTheCallersOwnClient) {
  Json fails = Json::array();
  // All five failures carry the current time, so the full 900 seconds are still to wait.
  for (int i = 0; i < 5; ++i) fails.push_back(Json::array({world_.now, "1.2.3.4"}));
  world_.store(Json{{"fails", fails}, {"totp", nullptr}});
  EXPECT_EQ(auth_status_json("", "1.2.3.4")->at("locked_for"), 900);
  EXPECT_EQ(auth_status_json("", "")->at("locked_for"), 0);
  EXPECT_EQ(auth_status_json("", "1.2.3.4")->at("totp"), false);
  EXPECT_TRUE(auth_status_json("", "1.2.3.4")->at("totp_created").is_null());
}

TEST_F(SecurityTest, RevokingSignsOutTheChosenDevices) {
  const Json sessions{
      {"a", session("00000001", 1)}, {"b", session("00000002", 2)}, {"c", session("00000003", 3)}};
  struct Case {
    // Either "others", "all" or one sid. The current session is spared only by "others"; "all"
    // signs it out too. A sid that matches nothing removes 0 sessions and still writes its log
    // line.
    std::string target;
    std::string current;
    size_t removed;
    std::vector<std::string> left;
  } cases[] = {
      {"others", "00000002", 2, {"00000002"}},
      {"00000003", "00000002", 1, {"00000001", "00000002"}},
      {"all", "00000002", 3, {}},
      {"0000abcd", "00000002", 0, {"00000001", "00000002", "00000003"}},
      {"00000001", "", 1, {"00000002", "00000003"}},  // sign-out of one's own session
  };
  for (const Case& c : cases) {
    world_.store(Json{{"sessions", sessions}});
    EXPECT_EQ(revoke_sessions(c.target, c.current).value(), c.removed) << c.target;
    EXPECT_EQ(stored_sids(), c.left) << c.target;
    EXPECT_EQ(world_.log_count("dashboard: signed out " + std::to_string(c.removed) + " device(s)"), 1u);
    // The log is removed so that each case counts only its own line. Two cases sign out 1 device,
    // and the later one would otherwise find 2 lines.
    fs::remove(app().logs / "server.log");
  }
  // When the sessions entry is not an object, nothing is removed, the value stays as it was and no
  // line is logged.
  world_.store(Json{{"sessions", "broken"}});
  EXPECT_EQ(revoke_sessions("all", "").value(), 0u);
  EXPECT_EQ(world_.stored()["sessions"], "broken");
  EXPECT_EQ(world_.log_count("signed out"), 0u);
}

TEST_F(SecurityTest, MarkingVerifiedTouchesOnlyTheTokensSession) {
  world_.store(Json{{"sessions", {{sha256_hex("token"), session("00000001", 1)}}}});
  world_.now += 500;
  ASSERT_TRUE(mark_session_verified("token"));
  EXPECT_EQ(world_.stored()["sessions"][sha256_hex("token")]["verified_at"], world_.now);
  // Comparing the file text shows that an unknown token changes nothing. The clock moves on first,
  // so a time stamped by mistake would show up.
  const std::string before = read_file(auth_state_path()).value();
  world_.now += 1;
  ASSERT_TRUE(mark_session_verified("other token"));
  EXPECT_EQ(read_file(auth_state_path()).value(), before);
  world_.break_saves();
  // Uses the known token, since this call has to save and so must report the failure.
  EXPECT_FALSE(mark_session_verified("token"));
  EXPECT_FALSE(revoke_sessions("all", ""));
}
