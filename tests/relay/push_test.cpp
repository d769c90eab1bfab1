/*
 * Exercises the two stored lists behind notifications: browser push subscriptions and paired
 * phones. Each test writes through the public calls, then reads the list back from storage or
 * searches the server log to see what was kept. Both lists hold ten entries and drop the oldest
 * when an eleventh arrives. The fixture leaves its relay world unstarted, so there is no link and
 * sending must report zero.
 */
#include "relay/push.h"

#include <gtest/gtest.h>

#include "os/file.h"
#include "relay/devices.h"
#include "support/relay_world.h"
#include "support/test_keys.h"

namespace {

// One real browser key for the whole file, with the "=" browsers add.
const std::string& browser_key() {
  // Without padding the key has 87 characters, the length of a 65-byte uncompressed P-256 point in
  // base64url; one "=" makes it 88.
  static const std::string key = push_public_key() + "=";
  return key;
}

Json subscription(const std::string& endpoint, const std::string& p256dh = browser_key(),
                  const std::string& auth = push_auth_secret) {
  return Json{{"endpoint", endpoint}, {"keys", {{"p256dh", p256dh}, {"auth", auth}}}};
}

// The relay is declared before the world that refers to it, so it is built first and destroyed
// last.
class PushTest : public ::testing::Test {
 protected:
  TestRelay relay_;
  RelayWorld world_{relay_};
};

TEST_F(PushTest, EndpointsOutsideTheKnownPushServicesAreRefused) {
  const std::string unsupported = "this browser's push service is not supported";
  struct Case {
    std::string endpoint;
    bool accepted;
  } cases[] = {
      {"https://web.push.apple.com/abc", true},
      {"https://push.apple.com/abc", true},
      {"https://wns2-by3p.notify.windows.com/w/?token=1", true},
      {"https://fcm.googleapis.com/fcm/send/x", true},
      {"https://updates.push.services.mozilla.com/wpush/v2/x", true},
      {"https://eu.fcm.googleapis.com/fcm/send/x", false},
      {"https://a.updates.push.services.mozilla.com/x", false},
      {"https://fcm.googleapis.com:443/fcm/send/x", false},
      {"https://FCM.googleapis.com/x", false},
      {"https://user@fcm.googleapis.com/x", false},
      {"https://", false},
      {"http://fcm.googleapis.com/x", false},
      {"https://evilpush.apple.com/x", false},
      {"https://fcm.googleapis.com/" + std::string(600 - 27, 'x'), true},
      {"https://fcm.googleapis.com/" + std::string(601 - 27, 'x'), false},
  };
  for (const Case& c : cases) {
    Status stored = push_subscribe(subscription(c.endpoint), "Laptop");
    EXPECT_EQ(stored.ok(), c.accepted) << c.endpoint;
    if (!stored.ok()) {
      EXPECT_EQ(stored.error(), unsupported);
    }
  }
  EXPECT_EQ(push_subscribe(Json::array(), "x").error(), "bad subscription");
  // An endpoint that is not a string gets the same answer as an unknown service. The keys are
  // missing too, so this also shows that the endpoint is checked first.
  EXPECT_EQ(push_subscribe(Json{{"endpoint", 5}}, "x").error(), unsupported);
}

TEST_F(PushTest, KeysAreCheckedAndStoredAsReceived) {
  const std::string endpoint = "https://fcm.googleapis.com/fcm/send/k";
  struct Case {
    std::string p256dh, auth;
    bool accepted;
  } cases[] = {
      {browser_key(), push_auth_secret, true},
      {browser_key() + "==", push_auth_secret, false},
      {"==", push_auth_secret, false},
      {std::string(79, 'P'), push_auth_secret, false},
      {std::string(101, 'P'), push_auth_secret, false},
      {browser_key().substr(0, 86) + "+", push_auth_secret, false},
      {browser_key(), std::string(15, 'a'), false},
      {browser_key(), "", false},
      // Characters of the right kind and number that are no P-256 point: all
      // zero bytes, the point (0, 0), a compressed point's prefix, a point off
      // the curve (a bit of y changed), a key of 80 characters.
      {std::string(87, 'A'), push_auth_secret, false},
      {"B" + std::string(86, 'A'), push_auth_secret, false},
      {"A" + browser_key().substr(1), push_auth_secret, false},
      {browser_key().substr(0, 84) + (browser_key()[84] == 'A' ? "B" : "A") + browser_key().substr(85),
       push_auth_secret, false},
      {std::string(80, 'P'), push_auth_secret, false},
      // The secret is 16 bytes: 22 characters, padded or not.
      {browser_key(), std::string(16, 'a'), false},
      {browser_key(), std::string(24, 'a'), false},
      {browser_key(), std::string(40, 'a') + "==", false},
      {browser_key().substr(0, 87), std::string(push_auth_secret) + "==", true},
  };
  // The rows share one endpoint, so accepted rows replace each other, and a refused row must leave
  // the stored entry alone.
  for (const Case& c : cases) {
    Status stored = push_subscribe(subscription(endpoint, c.p256dh, c.auth), "Laptop");
    EXPECT_EQ(stored.ok(), c.accepted) << c.p256dh << " " << c.auth;
    if (!stored.ok()) {
      EXPECT_EQ(stored.error(), "bad subscription keys");
    }
  }
  // Missing keys are reported like malformed ones once the endpoint has passed.
  EXPECT_EQ(push_subscribe(Json{{"endpoint", endpoint}}, "x").error(), "bad subscription keys");
  auto list = load_push_list();
  ASSERT_EQ(list.size(), 1u);  // the same endpoint replaced its entry
  // The entry comes from the last row. The public key is stored without "=", while the secret
  // keeps the "==" it arrived with.
  EXPECT_EQ(list[0]["p256dh"], browser_key().substr(0, 87));
  EXPECT_EQ(list[0]["auth"], std::string(push_auth_secret) + "==");
}

TEST_F(PushTest, ResubscribingMovesTheEntryAndTenAreKept) {
  for (int n = 0; n < 11; ++n) {
    // Eleven entries, numbered 0 to 10, for a list of ten: number 0 is pushed out and number 1
    // becomes the oldest.
    ASSERT_TRUE(push_subscribe(subscription("https://fcm.googleapis.com/fcm/send/" + std::to_string(n)), n == 0 ? "" : "Phone " + std::to_string(n)));
  }
  auto list = load_push_list();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front()["endpoint"], "https://fcm.googleapis.com/fcm/send/1");
  std::string old_id = json_str(list.front(), "id");
  // Subscribing again with a known endpoint removes the old entry and appends a new one, so the
  // count stays at ten and nobody else is pushed out. The new entry gets a fresh id, which makes
  // the earlier id useless for removal. The 50-character name is cut to 40.
  ASSERT_TRUE(push_subscribe(subscription("https://fcm.googleapis.com/fcm/send/1"), std::string(50, 'L')));
  list = load_push_list();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back()["endpoint"], "https://fcm.googleapis.com/fcm/send/1");
  EXPECT_EQ(list.back()["name"], std::string(40, 'L'));
  EXPECT_NE(json_str(list.back(), "id"), old_id);
  EXPECT_EQ(json_str(list.back(), "id").size(), 8u);
  EXPECT_NE(world_.server_log().find("notifications turned on for Phone 3"), std::string::npos);
}

TEST_F(PushTest, ListShowsOnlyTheEndpointsTailAndRemovalRewritesTheFile) {
  ASSERT_TRUE(push_subscribe(subscription("https://fcm.googleapis.com/fcm/send/abcdefghij0123456789"), ""));
  Json shown = list_push_subscriptions();
  ASSERT_EQ(shown.size(), 1u);
  // The last 16 characters of the endpoint are enough to tell entries apart. The full endpoint and
  // the key stay out of the listing.
  EXPECT_EQ(shown[0]["endpoint_tail"], "efghij0123456789");
  EXPECT_EQ(shown[0]["name"], "Device");
  EXPECT_FALSE(shown[0].contains("p256dh"));
  EXPECT_FALSE(shown[0].contains("endpoint"));

  // An unknown id reports false and leaves the list as it was.
  EXPECT_FALSE(remove_push_subscription("00000000"));
  EXPECT_EQ(load_push_list().size(), 1u);
  EXPECT_TRUE(remove_push_subscription(json_str(shown[0], "id")));
  EXPECT_TRUE(load_push_list().empty());
  // Removing the last entry writes an empty list and does not delete the file.
  EXPECT_TRUE(fs::exists(push_list_path()));
}

TEST_F(PushTest, NotifySendsNothingWithoutTargetsOrLink) {
  // First there is nobody to notify, then there is a subscriber but no link. Both return 0.
  EXPECT_EQ(push_notify("t", "b", "tag", "#queue", "info"), 0);
  ASSERT_TRUE(push_subscribe(subscription("https://fcm.googleapis.com/fcm/send/n"), "x"));
  EXPECT_EQ(push_notify("t", "b", "tag", "#queue", "info"), 0);  // no relay link
  EXPECT_TRUE(relay_.messages().empty());
}

TEST(PushWithoutRelayTest, NotifyIsZeroWithoutARelayObject) {
  TestRelay relay;
  // The relay setting is a string where an object is expected. Subscribing still works, because it
  // touches just the stored list, and sending must return 0 without failing on the wrong type.
  RelayWorld world(relay, true, Json{{"relay", "not an object"}});
  ASSERT_TRUE(push_subscribe(subscription("https://fcm.googleapis.com/fcm/send/n"), "x"));
  world.start(relay.url());
  EXPECT_EQ(push_notify("t", "b", "tag", "#queue", "info"), 0);
}

TEST_F(PushTest, PhonesArePairedWithCleanNamesAndTenAreKept) {
  std::string token = pair_device("<<>>");
  // "za_" followed by 43 characters of the URL-safe base64 alphabet. The name "<<>>" has nothing
  // left after cleaning, so the default name is used.
  EXPECT_EQ(token.size(), 46u);
  EXPECT_TRUE(token.starts_with("za_"));
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3), std::string::npos);
  auto devices = load_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Android phone");
  // Just the SHA-256 of the token is stored, so the token returned here cannot be read back from
  // the list later.
  EXPECT_EQ(devices[0]["hash"], sha256_hex(token));
  EXPECT_EQ(devices[0]["created"], devices[0]["last_seen"]);
  EXPECT_NE(world_.server_log().find("app paired: Android phone"), std::string::npos);
  EXPECT_EQ(world_.server_log().find(token), std::string::npos);

  pair_device(std::string(60, 'n'));
  EXPECT_EQ(load_devices().back()["name"], std::string(40, 'n'));
  // Together with the two phones above this makes eleven, so the first one drops out and the
  // 40-character name moves to the front. Parentheses survive the name cleaning.
  for (int n = 0; n < 9; ++n) pair_device("Phone (" + std::to_string(n) + ")");
  devices = load_devices();
  ASSERT_EQ(devices.size(), 10u);
  EXPECT_EQ(devices.front()["name"], std::string(40, 'n'));
  EXPECT_EQ(device_hashes().size(), 10u);
  EXPECT_FALSE(find_paired_device(token));  // pushed out by the eleventh

  Json listed = list_devices();
  // Comparing the whole object proves that the token's hash is not part of the listing.
  EXPECT_EQ(listed.back(), (Json{{"created", devices.back()["created"]},
                                 {"id", devices.back()["id"]},
                                 {"last_seen", devices.back()["last_seen"]},
                                 {"name", "Phone (8)"}}));
}

TEST_F(PushTest, APairedPhoneIsFoundByItsTokenAndSeenAtMostOnceAMinute) {
  std::string token = pair_device("Pixel");
  // The prefix alone, one character too many, a missing prefix and an empty string must all miss:
  // the token is matched whole.
  for (const std::string& wrong : {std::string("za_"), token + "x", token.substr(3), std::string()}) {
    EXPECT_FALSE(find_paired_device(wrong)) << wrong;
  }
  auto devices = load_devices();
  // The stored time is moved back by hand so the test need not wait. At 30 seconds a lookup leaves
  // the file alone, at 61 it writes the current time. This keeps a phone that asks often from
  // causing a write on each request.
  devices[0]["last_seen"] = now_secs() - 30;
  save_devices(devices);
  auto found = find_paired_device(token);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["name"], "Pixel");
  EXPECT_EQ(load_devices()[0]["last_seen"], devices[0]["last_seen"]);  // 30 s: not written
  devices[0]["last_seen"] = now_secs() - 61;
  save_devices(devices);
  ASSERT_TRUE(find_paired_device(token));
  // Allows five seconds between the lookup and this check.
  EXPECT_GT(load_devices()[0]["last_seen"].get<double>(), now_secs() - 5);
}

TEST_F(PushTest, RemovingAnUnknownPhoneLogsAndSyncsNothing) {
  pair_device("Pixel");
  EXPECT_FALSE(remove_device("00000000"));
  // The log line belongs to a real removal, so a failed one must not leave it behind.
  EXPECT_EQ(world_.server_log().find("app device removed"), std::string::npos);
  EXPECT_TRUE(remove_device(json_str(load_devices()[0], "id")));
  EXPECT_NE(world_.server_log().find("app device removed"), std::string::npos);
  EXPECT_TRUE(load_devices().empty());
}

}  // namespace
