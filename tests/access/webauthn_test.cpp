/*
 * Covers the server side of passkeys short of verifying a signature: one-time challenges, the
 * choice of relying party id and origin, and the option objects sent to the browser. Challenges
 * live in a store outside the fixture, and each option object contains one that the tests redeem
 * with take_challenge. Passkeys and the user handle come from the AuthWorld store, the relying
 * party from its configuration. Time moves when a test changes world_.now.
 */
#include "access/webauthn.h"

#include <gtest/gtest.h>

#include "support/auth_world.h"

using namespace std::string_literals;

namespace {

class WebauthnTest : public ::testing::Test {
 protected:
  AuthWorld world_;
};

// rp_and_origin takes no configuration argument, so a temporary AuthWorld installs it for the
// length of this call. The tests that use this are plain TESTs, without a fixture world alive
// beside it.
RelyingParty rp_with(const Json& config, bool via_relay) {
  AuthWorld world(config);
  return rp_and_origin(via_relay);
}

}  // namespace

TEST_F(WebauthnTest, ChallengeIsTakenOnceWithItsKindAndContext) {
  const std::string challenge = new_challenge(ChallengeKind::registration, "setup:owner");
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(take_challenge(challenge, ChallengeKind::registration, "setup:owner"));
  EXPECT_FALSE(take_challenge(challenge, ChallengeKind::registration, "setup:owner"));

  // Each case differs from the issued challenge in one respect. The one ending in a zero byte
  // shows that contexts are compared over their full length and not as C strings.
  struct Case {
    ChallengeKind kind;
    std::string context;
  } wrong[] = {{ChallengeKind::login, "setup:owner"},
               {ChallengeKind::registration, "setup:owneR"},
               {ChallengeKind::registration, "setup:owner\0"s},
               {ChallengeKind::registration, ""}};
  for (const Case& c : wrong) {
    const std::string other = new_challenge(ChallengeKind::registration, "setup:owner");
    EXPECT_FALSE(take_challenge(other, c.kind, c.context)) << c.context;
    // Even the right kind and context fail now, so a challenge allows one attempt and not one
    // success.
    EXPECT_FALSE(take_challenge(other, ChallengeKind::registration, "setup:owner"))
        << "gone after a wrong take";
  }
  EXPECT_FALSE(take_challenge("", ChallengeKind::login, ""));
}

TEST_F(WebauthnTest, ChallengeExpiresAfter300Seconds) {
  // Two are needed because taking a challenge removes it: one is tried at 299 seconds, the other
  // at 301.
  const std::string kept = new_challenge(ChallengeKind::login, "");
  const std::string late = new_challenge(ChallengeKind::login, "");
  world_.now += 299;
  EXPECT_TRUE(take_challenge(kept, ChallengeKind::login, ""));
  world_.now += 2;
  EXPECT_FALSE(take_challenge(late, ChallengeKind::login, ""));
}

TEST_F(WebauthnTest, MoreThan500LiveChallengesEmptyTheStore) {
  std::vector<std::string> made;
  // The limit is tested before a new challenge is added. The 501st call finds 500 and keeps them;
  // the call below finds 501, empties the store and then adds its own.
  for (int i = 0; i < 501; ++i) made.push_back(new_challenge(ChallengeKind::login, ""));
  const std::string newest = new_challenge(ChallengeKind::login, "");
  for (const std::string& challenge : made) EXPECT_FALSE(take_challenge(challenge, ChallengeKind::login, ""));
  EXPECT_TRUE(take_challenge(newest, ChallengeKind::login, ""));
  // Expired ones are dropped first, so 500 live ones are kept.
  clear_challenges_for_tests();
  // Counted together with the 500 made below, these ten would make 510 and the store would be
  // emptied, losing made.front().
  for (int i = 0; i < 10; ++i) new_challenge(ChallengeKind::login, "");
  world_.now += 301;
  made.clear();
  for (int i = 0; i < 500; ++i) made.push_back(new_challenge(ChallengeKind::login, ""));
  new_challenge(ChallengeKind::login, "");
  EXPECT_TRUE(take_challenge(made.front(), ChallengeKind::login, ""));
}

TEST(RelyingPartyTest, RpIdAndOriginFollowTheWayTheRequestCame) {
  const Json relay{{"relay", {{"url", "https://Relay.Example.com:8443/base/path"}, {"name", "pc"}}},
                   {"access_host", "Worker.Example.org"}};
  // Relay requests take the host of relay.url; others, and relay requests without a usable URL,
  // take access_host, and localhost comes last. The id is the lower-case host alone. The origin
  // adds the scheme, https if none is given, and a port unless it is the scheme's default, and
  // drops the path.
  struct Case {
    Json config;
    bool via_relay;
    std::string rp_id;
    std::string origin;
  } cases[] = {
      {relay, true, "relay.example.com", "https://relay.example.com:8443"},
      {relay, false, "worker.example.org", "https://worker.example.org"},
      {Json{{"relay", {{"url", "relay.example.com:8443"}}}}, true, "relay.example.com",
       "https://relay.example.com:8443"},
      {Json{{"relay", {{"url", "HTTPS://RELAY.example.com:443/"}}}}, true, "relay.example.com",
       "https://relay.example.com"},
      {Json{{"relay", {{"url", "http://127.0.0.1:80"}}}}, true, "127.0.0.1", "http://127.0.0.1"},
      {Json{{"access_host", "w.example.org"}}, true, "w.example.org", "https://w.example.org"},
      {Json{{"relay", "not an object"}}, true, "localhost", "https://localhost"},
      {Json::object(), false, "localhost", "https://localhost"},
      {Json{{"access_host", ""}}, false, "localhost", "https://localhost"},
  };
  for (const Case& c : cases) {
    RelyingParty rp = rp_with(c.config, c.via_relay);
    EXPECT_EQ(rp.id, c.rp_id) << c.config.dump();
    EXPECT_EQ(rp.origin, c.origin) << c.config.dump();
  }
}

TEST(RelyingPartyTest, OriginsAreComparedInNormalisedForm) {
  // Scheme and host ignore case, and a port is dropped only when it is the default of its own
  // scheme: 443 for https, 80 for http. The whole host must agree, so a longer name that begins
  // with the expected one does not match.
  struct Case {
    std::string reported;
    std::string expected;
    bool match;
  } cases[] = {
      {"https://relay.example.com", "https://relay.example.com:443", true},
      {"https://RELAY.example.com", "https://relay.example.com", true},
      {"HTTPS://relay.example.com:443", "https://relay.example.com", true},
      {"http://localhost:80", "http://localhost", true},
      {"https://relay.example.com:8443", "https://relay.example.com", false},
      {"http://relay.example.com", "https://relay.example.com", false},
      {"https://relay.example.com.evil", "https://relay.example.com", false},
      {"https://localhost:443", "http://localhost:443", false},
      {"", "https://localhost", false},
      {"https://[::1]:443", "https://[::1]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(origins_match(c.reported, c.expected), c.match) << c.reported;
}

TEST_F(WebauthnTest, OptionsListOnlyThePasskeysOfTheirRpId) {
  // A passkey without "rp" belongs to localhost, while an empty "rp" is a value of its own that
  // matches only an empty id. The last entry has no cred_id and is listed with a null id instead
  // of being skipped.
  world_.store(Json{{"passkeys",
                     {{{"cred_id", "local-key"}},
                      {{"cred_id", "relay-key"}, {"rp", "relay.example.com"}},
                      {{"cred_id", "empty-rp"}, {"rp", ""}},
                      {{"rp", "localhost"}}}},
                    {"user_id", "the-handle"}});
  Json login = passkey_login_options("localhost").value();
  EXPECT_EQ(login["rpId"], "localhost");
  EXPECT_EQ(login["userVerification"], "required");
  EXPECT_EQ(login["timeout"], 120000);
  EXPECT_EQ(login["allowCredentials"],
            Json::parse(R"([{"id":"local-key","type":"public-key"},{"id":null,"type":"public-key"}])"));
  // Login challenges are bound to an empty context; the registration challenge below is bound to
  // the second argument, "ab12cd34".
  EXPECT_TRUE(take_challenge(json_str(login, "challenge"), ChallengeKind::login, ""));

  Json creation = passkey_registration_options("owner", "ab12cd34", "relay.example.com").value();
  // The whole object is compared, so an added or missing option fails the test. The random
  // challenge is copied from the answer, and parsing then dumping removes the layout of the
  // literal.
  EXPECT_EQ(
      creation.dump(),
      Json::parse(R"({"attestation":"none","authenticatorSelection":{"authenticatorAttachment":"platform",
              "residentKey":"preferred","userVerification":"required"},"challenge":")" +
                  json_str(creation, "challenge") +
                  R"(","excludeCredentials":[{"id":"relay-key","type":"public-key"}],
              "pubKeyCredParams":[{"alg":-7,"type":"public-key"},{"alg":-257,"type":"public-key"}],
              "rp":{"id":"relay.example.com","name":"Velmor"},"timeout":120000,
              "user":{"displayName":"Velmor owner","id":"the-handle","name":"owner"}})")
          .dump());
  EXPECT_TRUE(take_challenge(json_str(creation, "challenge"), ChallengeKind::registration, "ab12cd34"));
  EXPECT_EQ(passkey_registration_options("owner", "", "")->at("excludeCredentials"),
            Json::parse(R"([{"id":"empty-rp","type":"public-key"}])"));
  EXPECT_TRUE(has_passkey_for_rp("relay.example.com").value());
  EXPECT_FALSE(has_passkey_for_rp("other.example.com").value());
  EXPECT_EQ(passkey_login_options("other")->at("allowCredentials"), Json::array());
}

TEST_F(WebauthnTest, FirstRegistrationOptionsSaveTheUserHandle) {
  EXPECT_TRUE(world_.stored().is_null());
  const std::string first =
      json_str(passkey_registration_options("owner", "x", "localhost")->at("user"), "id");
  // 22 characters is the length of 16 bytes in unpadded base64url.
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(json_str(world_.stored(), "user_id"), first);
  // The handle must stay the same between calls, so the second call reads the saved one instead of
  // making another.
  EXPECT_EQ(json_str(passkey_registration_options("owner", "x", "localhost")->at("user"), "id"), first);
  world_.break_saves();
  // With the state file gone no saved handle can be read, so a new one is needed and its save
  // fails. Left in place, the file would supply the old handle and no save would be needed.
  fs::remove(auth_state_path());
  EXPECT_FALSE(passkey_registration_options("owner", "x", "localhost")) << "a handle that cannot be kept";
}
