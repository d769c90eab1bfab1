// The relay client against the test relay on loopback: handshake, status,
// keep-alive, silence, closes, back-off (recorded waits, a clock the test
// moves), scripted frames, and the refusal of plain ws to another host.
#include "relay/client.h"

#include <gtest/gtest.h>

#include "access/auth.h"
#include "relay/devices.h"
#include "relay/protocol.h"
#include "relay/push.h"
#include "relay/requests.h"
#include "support/process_usage.h"
#include "support/relay_world.h"
#include "support/test_keys.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

// A complete request in one piece: its index is 0 and it is already the last. Tests that need
// several pieces build their headers themselves.
std::string request_frame(const std::string& id, const std::string& method, const std::string& path,
                          const Json& headers = Json::object(), const std::string& body = "") {
  return encode_relay_frame(Json{{"id", id}, {"i", 0}, {"last", true}, {"method", method}, {"path", path}, {"headers", headers}},
                            body);
}

// A binary message with this header text as it stands (not checked as JSON).
std::string raw_frame(const std::string& header, const std::string& body = "") {
  // The header's length comes first, in four bytes with the highest first: a header of 300 bytes
  // (0x12c) starts with 0, 0, 1, 44.
  uint32_t length = static_cast<uint32_t>(header.size());
  std::string message;
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xff));
  return message + header + body;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RelayClientTest : public ::testing::Test {
 protected:
  bool connected() {
    return world_.wait_for_status([](const RelayClientStatus& status) { return status.connected; });
  }
  // The pieces the worker sent back for the test's own request id.
  std::optional<TestRelay::Piece> answer(const std::string& id) {
    // Looks through all the pieces again on each try; if several carry the id, the latest is kept.
    // A timeout leaves this empty, so callers assert on it before they use it.
    std::optional<TestRelay::Piece> found;
    relay_.wait_until([&] {
      for (auto& piece : relay_.scripted_pieces()) {
        // A piece without an id yields null here, which equals no text, so it is passed over and
        // does not throw.
        if (piece.header.value("id", Json()) == id) found = piece;
      }
      return found.has_value();
    });
    return found;
  }

  // world_ is built from the relay, so the relay has to be declared first. It is then also
  // destroyed last, after the world that uses it.
  TestRelay relay_;
  RelayWorld world_{relay_};
};

TEST_F(RelayClientTest, HandshakePresentsTheKeyAndOffersNothingElse) {
  world_.start();
  ASSERT_TRUE(connected());
  auto handshakes = relay_.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const TestRequest& handshake = handshakes[0];
  EXPECT_EQ(handshake.method, "GET");
  EXPECT_EQ(handshake.target, "/_agent/studio");
  EXPECT_EQ(handshake.headers.at("authorization"), "Bearer " + world_.agent_key());
  EXPECT_EQ(handshake.headers.at("user-agent"), "zuva-agent/2.0");
  EXPECT_EQ(handshake.headers.at("sec-websocket-version"), "13");
  EXPECT_EQ(handshake.headers.at("host"), relay_.url().substr(7));
  // A server may only pick a subprotocol or an extension that was offered, so with neither offered
  // the frames stay plain, for example uncompressed.
  EXPECT_FALSE(handshake.headers.contains("sec-websocket-protocol"));
  EXPECT_FALSE(handshake.headers.contains("sec-websocket-extensions"));
  EXPECT_TRUE(world_.wait_for_log("relay connected as studio"));
  // Every connection starts with the paired phones' hashes.
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.messages().empty(); }));
  EXPECT_EQ(relay_.messages()[0], (Json{{"devices", Json::array()}}));
  EXPECT_EQ(relay_client_status().error, std::nullopt);
}

TEST_F(RelayClientTest, RefusedKeyBacksOffAndLogsOnceWithoutTheKey) {
  TestRelay strict;
  RelayWorld refused(strict, false);
  refused.start();
  ASSERT_TRUE(refused.wait_for_status([](const RelayClientStatus& status) { return status.error.has_value(); }))
      << strict.handshakes().size() << " " << refused.server_log();
  ASSERT_TRUE(strict.wait_until([&] { return refused.waits().size() >= 8; }));
  // Stopped before anything is compared, so that no further attempt adds to the waits or the log
  // meanwhile.
  refused.stop();
  std::vector<int> waits = refused.waits();
  // More than eight attempts may have run before the stop, so only the first eight are compared.
  waits.resize(8);
  // Each wait doubles the one before it until 32; the next would be 64 but is cut to 60, and it
  // stays there.
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
  RelayClientStatus status = relay_client_status();
  EXPECT_FALSE(status.connected);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("relay refused: ")) << *status.error;
  EXPECT_LE(status.error->size(), 120u);
  std::string log = refused.server_log();
  size_t first = log.find("relay disconnected: relay refused: ");
  ASSERT_NE(first, std::string::npos) << log;
  // The stop at the end of the test writes no second line of its own kind.
  EXPECT_EQ(log.find("relay disconnected: relay refused: ", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find(refused.agent_key()), std::string::npos);
  EXPECT_EQ(status.error->find(refused.agent_key()), std::string::npos);
}

TEST_F(RelayClientTest, PlainWsToAnotherHostIsRefusedBeforeConnecting) {
  // The client is held in its wait after the first attempt, so the status cannot change between
  // the wait for it and the comparison.
  world_.hold_attempts(true);
  world_.start("http://192.0.2.1:9");
  ASSERT_TRUE(world_.wait_for_status([](const RelayClientStatus& status) { return status.error.has_value(); }));
  // The exact text matters: a failed connection would set an error as well, but not this one.
  EXPECT_EQ(*relay_client_status().error,
            "refusing plain ws to a relay that is not on this machine: the agent key would travel in the clear");
  EXPECT_TRUE(world_.wait_for_log("relay disconnected: refusing plain ws"));
}

TEST_F(RelayClientTest, UnusableSettingsEndEachAttemptWithTheirReason) {
  struct Case {
    std::string url, key, error;
  } cases[] = {
      {"", "k", "bad relay address: no scheme"},
      {"https://:443", "k", "bad relay url"},
      {relay_.url(), "bad\nkey", "bad key"},
  };
  for (const Case& c : cases) {
    // The status belongs to the process and outlives a client. Without the reset, the error of the
    // case before would end the wait below at once.
    reset_relay_client_status_for_tests();
    RelayClientOptions options;
    // With nothing to wait for, failed attempts follow each other without a pause until stop().
    options.time.wait_between_attempts = [](std::chrono::seconds) {};
    RelayClient client({c.url, "studio", c.key}, options);
    // run() goes on until stop(), so it needs a thread of its own. The join must come before the
    // end of the round, where the client it uses is destroyed.
    std::thread running([&] { client.run(); });
    // The result is not asserted: leaving the test here with the thread still joinable would end
    // the whole program. A timeout shows in the comparison below instead.
    world_.wait_for_status([](const RelayClientStatus& status) { return status.error.has_value(); });
    client.stop();
    running.join();
    EXPECT_EQ(relay_client_status().error, c.error) << c.url;
  }
}

TEST_F(RelayClientTest, CloseCodesAreTheReasonAndTheNextWaitIsTwoSeconds) {
  // Holds the client in the wait that follows the close, so the test can look at the disconnected
  // state before a new attempt changes it.
  world_.hold_attempts(true);
  world_.start();
  ASSERT_TRUE(connected());
  relay_.close_link(1000);
  ASSERT_TRUE(world_.wait_for_status([](const RelayClientStatus& s) { return s.error == "closed by relay 1000"; }));
  EXPECT_FALSE(relay_client_status().connected);
  ASSERT_TRUE(relay_.wait_until([&] { return world_.waits().size() == 1; }));
  world_.hold_attempts(false);
  // The count tells the new link from the closed one; the status alone could not show that a
  // second connection was made.
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.links_accepted() == 2 && relay_.link_open(); }));
  ASSERT_TRUE(connected());
  world_.hold_attempts(true);
  // A close without a code leaves the reason with nothing after its last blank.
  relay_.close_link(std::nullopt);
  ASSERT_TRUE(world_.wait_for_status([](const RelayClientStatus& s) { return s.error == "closed by relay "; }));
  ASSERT_TRUE(relay_.wait_until([&] { return world_.waits().size() == 2; }));
  // The second wait is 2 again and not 4, because a connection that came up starts the back-off
  // over.
  EXPECT_EQ(world_.waits(), (std::vector<int>{2, 2}));
  EXPECT_TRUE(world_.wait_for_log("relay disconnected: closed by relay 1000"));
}

TEST_F(RelayClientTest, KeepAlivePingsAndTheSilenceLimitFollowTheClock) {
  world_.hold_attempts(true);
  world_.start();
  ASSERT_TRUE(connected());
  // The device sync shows the link's loop running, with its clock readings taken.
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.messages().size() == 1; }));
  EXPECT_EQ(relay_.pings(), 0u);
  // The clock moves only when the test moves it, so these 31 seconds pass at once. They are enough
  // for a ping but not for the silence limit.
  world_.advance(31s);
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.pings() == 1; }));
  // A message from the relay is a sign of life; pings alone are not.
  relay_.send_ping();
  relay_.send_text("hello");
  // Its answer shows that the worker read the messages before it.
  relay_.send_binary(request_frame("alive", "GET", "/elsewhere"));
  ASSERT_TRUE(answer("alive"));
  // The clock is now 131 seconds past the start but only 100 past the last message, and the link
  // must stay open.
  world_.advance(100s);
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.pings() == 2; }));
  EXPECT_TRUE(relay_.link_open());
  // No message has come since, so the silence now adds up to 100 + 121 = 221 seconds, past the
  // limit.
  world_.advance(121s);
  ASSERT_TRUE(world_.wait_for_status([](const RelayClientStatus& s) { return s.error == "relay went quiet"; }));
  EXPECT_TRUE(world_.wait_for_log("relay disconnected: relay went quiet"));
  ASSERT_TRUE(relay_.wait_until([&] { return world_.waits().size() == 1; }));
  EXPECT_EQ(world_.waits().front(), 2);
  world_.hold_attempts(false);
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.links_accepted() == 2; }));
}

TEST_F(RelayClientTest, BrokenFramesAreDroppedAndTheLinkGoesOn) {
  world_.start();
  ASSERT_TRUE(connected());
  relay_.send_binary(std::string("\0\0", 2));                         // short
  relay_.send_binary(std::string("\0\0\1\0", 4) + "{}");              // header longer than the message
  relay_.send_binary(std::string("\0\0\0\5", 4) + "{id:1" + "body");  // header not JSON
  // This frame is well formed, unlike the three before it. The lower-case method keeps it from the
  // router, where GET on this path without a key would give 401 and not 404.
  relay_.send_binary(request_frame("wrong", "get", "/v1/status"));    // not admitted: answered 404
  // The body alone needs five fragments of 700 bytes, so the message must be put together before
  // its header and body are split.
  relay_.send_fragmented(request_frame("frag", "GET", "/elsewhere", Json::object(), std::string(3000, 'b')), 700);
  auto refused = answer("wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header["status"], 404);
  EXPECT_EQ(refused->body, R"({"error":"not found"})");
  auto fragmented = answer("frag");
  ASSERT_TRUE(fragmented);
  EXPECT_EQ(fragmented->header["status"], 404);
  // A worker that gave up the link and connected again would have made this 2.
  EXPECT_EQ(relay_.links_accepted(), 1u);
  EXPECT_TRUE(relay_.link_open());
}

TEST_F(RelayClientTest, DeeplyNestedHeadersAreDroppedWithOneLogLine) {
  world_.start();
  ASSERT_TRUE(connected());
  // Far past the parser's depth limit: copying such a value recurses once per level.
  std::string deep = R"({"id":"deep","i":0,"last":true,"method":"GET","path":"/v1/status","headers":)" +
                     std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The brackets are balanced, so nothing but the depth is wrong with this header.
  relay_.send_binary(raw_frame(deep));
  relay_.send_binary(raw_frame(deep));
  // A different fault from the two before it, yet it must not add a second log line either.
  relay_.send_binary(std::string("\0\0", 2));
  relay_.send_binary(request_frame("after", "GET", "/elsewhere"));
  auto after = answer("after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header["status"], 404);
  EXPECT_EQ(relay_.scripted_pieces().size(), 1u);  // nothing for "deep"
  EXPECT_EQ(relay_.links_accepted(), 1u);
  EXPECT_TRUE(relay_.link_open());
  std::string log = world_.server_log();
  EXPECT_EQ(occurrences(log, "relay message dropped: "), 1u) << log;
  // The array starts after 76 characters and the outer object is level 1, so the 128th bracket, at
  // column 76 + 128 = 204, is the one that opens level 129.
  EXPECT_NE(log.find("relay message dropped: header: nesting deeper than 128 levels at line 1 column 204"),
            std::string::npos)
      << log;
}

TEST_F(RelayClientTest, RequestsWithoutATextIdAreDroppedWithOneLogLine) {
  world_.start();
  ASSERT_TRUE(connected());
  // Interleaved pieces of two requests with numbers for ids.
  Json first = {{"id", 101}, {"i", 0}, {"last", false}, {"method", "PUT"}, {"path", "/v1/a"}, {"headers", Json::object()}};
  Json second = {{"id", 202}, {"i", 0}, {"last", false}, {"method", "GET"}, {"path", "/elsewhere"}};
  // Were both numbers read as the same empty id, the alternating pieces would be joined into one
  // request, and the body of 101 could end up under the other's path.
  relay_.send_binary(encode_relay_frame(first, "body of 101"));
  relay_.send_binary(encode_relay_frame(second, ""));
  relay_.send_binary(encode_relay_frame(Json{{"id", 101}, {"i", 1}, {"last", true}}, ""));
  relay_.send_binary(encode_relay_frame(Json{{"id", 202}, {"i", 1}, {"last", true}}, ""));
  relay_.send_binary(request_frame("", "GET", "/elsewhere"));
  relay_.send_binary(request_frame("after", "GET", "/elsewhere"));
  ASSERT_TRUE(answer("after"));
  EXPECT_EQ(relay_.scripted_pieces().size(), 1u);  // none for 101, 202 or ""
  std::string log = world_.server_log();
  // Five frames come without a usable id, the four numbered pieces and the one with an empty text,
  // but the log gets a single line.
  EXPECT_EQ(occurrences(log, "relay request dropped: its id is not a non-empty text"), 1u) << log;
  EXPECT_TRUE(relay_.link_open());
}

TEST_F(RelayClientTest, ARelayThatStopsReadingMeetsBoundedThreadsAndMemory) {
  world_.start();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.messages().size() == 1; }));  // the device sync is done
  // Both baselines are taken with the link already up, so its own threads and buffers do not count
  // as growth.
  size_t threads_before = thread_count();
  size_t heap_before = live_heap_bytes();
  // From here on the answers pile up: once the socket's buffers are full, handlers have to wait
  // for room to send.
  relay_.pause_reading(true);
  constexpr int requests = 1000;
  for (int n = 0; n < requests; ++n) {
    relay_.send_binary(request_frame("asset" + std::to_string(n), "GET", "/dashboard/assets/app.js"));
  }
  size_t most_threads = 0, most_heap = 0;
  // The condition is never true, so this wait runs its full three seconds and serves to sample the
  // peaks.
  relay_.wait_until([&] {
    most_threads = std::max(most_threads, thread_count());
    most_heap = std::max(most_heap, live_heap_bytes());
    return false;
  }, 3s);
  // Handlers that have given their place back may still be ending (slowly on
  // a loaded machine); without the bound there were hundreds.
  EXPECT_LE(most_threads, threads_before + 2 * max_relayed_requests_in_flight);
  // Once every handler waits for room, the ones in flight are all there is.
  EXPECT_TRUE(relay_.wait_until(
      [&] { return thread_count() <= threads_before + max_relayed_requests_in_flight + 1; }, 20s))
      << thread_count() << " threads, " << threads_before << " before";
  // The bound is 48 MiB above the baseline, for everything that the thousand requests and their
  // answers hold at the peak.
  EXPECT_LT(most_heap - heap_before, 48u << 20);
  // Nothing is lost: once the relay reads again, every request is answered.
  relay_.pause_reading(false);
  // Each answer is expected in a single piece, so a thousand pieces mean a thousand answers.
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.scripted_piece_count() == requests; }, 60s))
      << relay_.scripted_piece_count();
  for (const auto& piece : relay_.scripted_pieces()) {
    // A piece without a status gives 0, so an answer split over several pieces would fail here
    // too.
    ASSERT_EQ(piece.header.value("status", 0), 200) << piece.header;
  }
  EXPECT_TRUE(relay_.link_open());
}

TEST_F(RelayClientTest, RequestsReachTheRouterWithTheirHeaders) {
  auto key = create_api_key("relay-test");
  ASSERT_TRUE(key.ok());
  world_.start();
  ASSERT_TRUE(connected());
  // The two requests differ only in this header, so 200 for one and 401 for the other show that it
  // reaches the access check.
  relay_.send_binary(request_frame("status", "GET", "/v1/status", {{"Authorization", "Bearer " + *key}}));
  relay_.send_binary(request_frame("nokey", "GET", "/v1/status"));
  auto ok = answer("status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header["status"], 200) << ok->body;
  // The whole object is compared, so an additional header in the answer would fail the test.
  EXPECT_EQ(ok->header["headers"], (Json{{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}}));
  auto refused = answer("nokey");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header["status"], 401);
}

TEST_F(RelayClientTest, PushResultsForgetGoneEndpointsAndAreLogged) {
  std::string p256dh = push_public_key(), auth = push_auth_secret;
  for (const char* endpoint : {"https://fcm.googleapis.com/fcm/send/one", "https://fcm.googleapis.com/fcm/send/two"}) {
    // The key is given with a trailing "=", and the push message below must carry it in the same
    // form.
    ASSERT_TRUE(push_subscribe(Json{{"endpoint", endpoint}, {"keys", {{"p256dh", p256dh + "="}, {"auth", auth}}}}, "Laptop"));
  }
  pair_device("Pixel");
  EXPECT_EQ(push_notify("t", "b", "tag", "#queue", "info"), 0);  // no link yet
  // Odd values are mixed in: the 5 in the gone list is not an endpoint and must be passed over,
  // and 1.9 failures are logged as 1.
  relay_.answer_pushes_with(Json{{"gone", {"https://fcm.googleapis.com/fcm/send/one", 5}}, {"pushed", 2}, {"failed", 1.9}});
  world_.start();
  ASSERT_TRUE(connected());
  // The result counts the receivers: two browser subscriptions and one paired phone make 3.
  EXPECT_EQ(push_notify("Approve this render?", "scene.blend", "0123456789abcdef", "#queue", "approve"), 3);
  ASSERT_TRUE(world_.wait_for_log("push: 2 delivered, 1 failed, 1 expired"));
  // Read straight after the log line appears, so the worker must have saved the shortened list
  // before it logs.
  auto list = load_push_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["endpoint"], "https://fcm.googleapis.com/fcm/send/two");
  Json push;
  // The link's first message is the device sync, so the push is looked up by its field and not by
  // position.
  for (const Json& message : relay_.messages()) {
    if (message.contains("push")) push = message["push"];
  }
  ASSERT_EQ(push["subs"].size(), 2u);
  EXPECT_EQ(push["subs"][0], (Json{{"auth", auth}, {"endpoint", "https://fcm.googleapis.com/fcm/send/one"}, {"p256dh", p256dh + "="}}));
  EXPECT_EQ(push["title"], "Approve this render?");
  EXPECT_EQ(push["kind"], "approve");

  // A result with only a count touches no file.
  fs::remove(push_list_path());
  relay_.send_binary(encode_relay_frame(Json{{"pushed", 1}}, ""));
  ASSERT_TRUE(world_.wait_for_log("push: 1 delivered, 0 failed, 0 expired"));
  EXPECT_FALSE(fs::exists(push_list_path()));
}

TEST_F(RelayClientTest, PairingAndRemovalSyncThePhonesHashes) {
  world_.start();
  ASSERT_TRUE(connected());
  // The sync at the start of the link is message 0; waiting for it fixes the positions of those
  // that follow.
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.messages().size() == 1; }));
  std::string token = pair_device("Pixel 8 (work)");
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.messages().size() == 2; }));
  // The relay is told the SHA-256 hash of the phone's token, not the token itself.
  EXPECT_EQ(relay_.messages()[1], (Json{{"devices", {sha256_hex(token)}}}));
  std::string id = json_str(load_devices().at(0), "id");
  // An unknown id must send nothing. A sync sent here would become message 2 and still hold the
  // phone's hash, so the last comparison would fail.
  EXPECT_FALSE(remove_device("nothing1"));
  EXPECT_TRUE(remove_device(id));
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.messages().size() == 3; }));
  EXPECT_EQ(relay_.messages()[2], (Json{{"devices", Json::array()}}));
}

TEST(RelayTlsTest, WssWithTheTestCaConnectsAndWithoutItIsRefused) {
  TempDir keys;
  TestCertificates certificates = make_test_certificates(keys.path());
  TestRelay relay(TestRelay::Transport::wss, &certificates);
  {
    // The block ends this world before the next one starts, since both would report through the
    // same process-wide status.
    RelayWorld untrusted(relay);
    untrusted.start();
    ASSERT_TRUE(untrusted.wait_for_status([](const RelayClientStatus& s) { return s.error.has_value(); }));
    EXPECT_TRUE(relay_client_status().error->starts_with("relay refused: ")) << *relay_client_status().error;
    // The client breaks off while checking the certificate, before any websocket handshake, so the
    // relay never counts a link.
    EXPECT_EQ(relay.links_accepted(), 0u);
  }
  RelayWorld world(relay);
  world.start("", certificates.ca_file);
  ASSERT_TRUE(world.wait_for_status([](const RelayClientStatus& s) { return s.connected; }))
      << relay_client_status().error.value_or("");
  EXPECT_TRUE(relay.url().starts_with("https://"));
  EXPECT_EQ(relay.handshakes().back().headers.at("authorization"), "Bearer " + world.agent_key());
}

}  // namespace
