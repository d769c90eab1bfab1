/*
 * Runs verify_access_jwt and AccessKeyCache against a local TLS server that hands out the key set.
 * The tests sign tokens with throwaway RSA keys, pass in a made-up time and compare the failure
 * text, with "" meaning accepted. The number of fetches the server has seen tells whether the
 * cache answered by itself or went out for keys. Those counts run on through a test, and each step
 * depends on when the last attempt was made, so the steps cannot be reordered. The last test takes
 * its settings from the published configuration and its time from the real clock.
 */
#include "access/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/app.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_keys.h"

namespace {

// The checks take the time as an argument, so a test moves the clock by adding seconds to this
// value and does not have to wait.
constexpr double now = 1'800'000'000;

// Holds only the public numbers of the key; the kid is free, so one key can be published under
// different names.
Json jwk(const TestKey& key, const std::string& kid) {
  return Json{
      {"kty", "RSA"}, {"kid", kid}, {"n", base64url_encode(key.n())}, {"e", base64url_encode(key.e())}};
}

// Serves a JWK Set over TLS at /cdn-cgi/access/certs and counts the fetches.
// While held, answers wait until release().
class AccessKeyServer {
 public:
  explicit AccessKeyServer(const TestCertificates& certificates)
      : server_([this](const TestRequest& request) { return answer(request); }, &certificates) {}
  // An answer still held would otherwise go on waiting on a lock and condition that are about to
  // be destroyed.
  ~AccessKeyServer() { release(); }

  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    released_.notify_all();
  }
  // Waits (up to a minute) until this many fetches have arrived.
  bool wait_for_fetches(size_t count) const {
    // Real time, unlike the made-up time given to the checks: this limits how long a broken test
    // can hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (fetches() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Document and status change together under the lock. Leaving the status out sets it back to
  // 200, which is how tests end an earlier 500 or 503.
  void set_keys(Json document, unsigned status = 200) {
    std::lock_guard guard(lock_);
    document_ = std::move(document);
    status_ = status;
  }
  // Tests wait on this count while the server is held, so they need a request to be counted before
  // answer() returns.
  size_t fetches() const { return server_.requests().size(); }
  std::string domain() const { return server_.url(""); }
  // Needs at least one earlier fetch, since back() of an empty list is undefined.
  std::string last_target() const { return server_.requests().back().target; }

 private:
  TestReply answer(const TestRequest& request) {
    std::unique_lock guard(lock_);
    // The wait gives up the lock while it sleeps, so set_keys() and release() can still get in.
    // Document and status are read after it, so a held request is answered with what is set at
    // that moment.
    released_.wait(guard, [&] { return !held_; });
    // Compares only the end of the target, so that the request for "//cdn-cgi/access/certs", made
    // when the domain ends in "/", is answered too.
    if (!request.target.ends_with("/cdn-cgi/access/certs")) return TestReply{404, {}, "", false};
    return TestReply{status_, {}, document_.dump(), false};
  }

  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  Json document_ = Json::object();
  unsigned status_ = 200;
  // Declared last, so it is built after the lock and document its handler uses and destroyed
  // before them.
  TestHttpServer server_;
};

class AccessTest : public ::testing::Test {
 protected:
  AccessTest()
      : certificates_(make_test_certificates(temp_.path())),
        key_(TestKey::rsa(2048)),
        other_key_(TestKey::rsa(2048)),
        server_(certificates_),
        cache_(trust()) {
    // The EC entry sits beside the usable RSA key to show that a key of another type does not
    // spoil the set.
    server_.set_keys(Json{{"keys", {jwk(key_, "k1"), Json{{"kty", "EC"}, {"kid", "ec"}}}}});
    settings_.team_domain = server_.domain();
    settings_.aud = "api-aud";
    settings_.dash_aud = "dash-aud";
    settings_.dash_emails = {"Owner@Example.com"};
    settings_.allowed_common_names = {"render-bot"};
  }

  HttpAgentOptions trust() const {
    HttpAgentOptions options;
    options.ca_file = certificates_.ca_file.string();
    return options;
  }

  // The claims are valid around the given time, from 10 s before it to 600 s after. A test that
  // moves the clock passes the same time here and to check(), so that expiry does not get in the
  // way.
  Json api_claims(double at = now) const {
    return Json{{"aud", {"api-aud"}}, {"iss", server_.domain()},     {"exp", at + 600},
                {"iat", at - 10},     {"common_name", "render-bot"}, {"email", ""}};
  }

  // The kid in the header and the signing key are chosen separately, so a token can name k1 and
  // yet be signed by another key.
  std::string token(const Json& claims, const std::string& kid = "k1",
                    const TestKey* signer = nullptr) const {
    return sign_test_jwt(signer ? *signer : key_, Json{{"alg", "RS256"}, {"kid", kid}}.dump(), claims.dump());
  }

  // "" when accepted, else the failure text.
  std::string check(const std::string& assertion, bool dashboard = false, double at = now) {
    auto claims = verify_access_jwt(assertion, dashboard, settings_, cache_, at);
    return claims ? "" : claims.error();
  }

  // Members are built in this order, and it matters: the certificates need the folder, the server
  // needs the certificates, and the cache calls trust(), which reads the certificates' CA path.
  TempDir temp_;
  TestCertificates certificates_;
  TestKey key_;
  TestKey other_key_;
  AccessKeyServer server_;
  AccessKeyCache cache_;
  AccessSettings settings_;
};

}  // namespace

TEST_F(AccessTest, AssertionChecksAndTheirFailureTexts) {
  auto with = [&](std::function<void(Json&)> change) {
    Json claims = api_claims();
    change(claims);
    return token(claims);
  };
  // These tokens carry valid claims but a filler for a signature. The expected "alg" shows that
  // the header's algorithm is refused before the signature is judged.
  auto raw = [&](const std::string& header) {
    return base64url_encode(header) + "." + base64url_encode(api_claims().dump()) + ".c2ln";
  };
  std::string good = token(api_claims());
  Json changed = api_claims();
  changed["exp"] = now + 9999;
  // Keeps the header and signature of the good token and swaps only the middle part, where exp
  // moves from now + 600 to now + 9999.
  std::string tampered =
      good.substr(0, good.find('.') + 1) + base64url_encode(changed.dump()) + good.substr(good.rfind('.'));
  // Still has the allowed common name, yet the last case expects "aud" on the API: the name does
  // not make up for the wrong audience.
  Json dashboard_claims = api_claims();
  dashboard_claims["aud"] = "dash-aud";
  dashboard_claims["email"] = "owner@EXAMPLE.com";

  // The time cases pin the clock tolerance from both sides: an exp 29 s past is accepted and 31 s
  // past is not, an nbf 59 s ahead is accepted and 61 s ahead is not.
  struct Case {
    const char* name;
    std::string assertion;
    bool dashboard;
    std::string failure;
  } cases[] = {
      {"valid service token", good, false, ""},
      {"dashboard e-mail in another letter case", token(dashboard_claims), true, ""},
      {"absent header", "", false, "missing token"},
      {"two parts", "a.b", false, "missing token"},
      {"four parts", good + ".x", false, "missing token"},
      {"header not JSON", base64url_encode("not json") + ".e30.c2ln", false, "bad token"},
      {"header nested too deep",
       base64url_encode(std::string(129, '[') + std::string(129, ']')) + ".e30.c2ln", false, "bad token"},
      {"header outside the alphabet", "e*30.e30.c2ln", false, "bad base64"},
      {"HS256", raw("{\"alg\":\"HS256\",\"kid\":\"k1\"}"), false, "alg"},
      {"none", raw("{\"alg\":\"none\"}"), false, "alg"},
      {"no alg", raw("{\"kid\":\"k1\"}"), false, "alg"},
      {"signature part outside the alphabet", good.substr(0, good.rfind('.')) + ".c2l*", false, "bad base64"},
      {"signed by another key", token(api_claims(), "k1", &other_key_), false, "bad signature"},
      {"claims changed after signing", tampered, false, "bad signature"},
      {"aud as text", with([](Json& c) { c["aud"] = "api-aud"; }), false, ""},
      {"aud array with another audience first", with([](Json& c) {
         c["aud"] = {"x", "api-aud"};
       }),
       false, ""},
      {"aud a number", with([](Json& c) { c["aud"] = 5; }), false, "aud"},
      {"dashboard audience on the API", with([](Json& c) { c["aud"] = "dash-aud"; }), false, "aud"},
      {"iss with a trailing slash", with([&](Json& c) { c["iss"] = server_.domain() + "/"; }), false, "iss"},
      {"exp 29 s ago", with([](Json& c) { c["exp"] = now - 29; }), false, ""},
      {"exp 31 s ago", with([](Json& c) { c["exp"] = now - 31; }), false, "expired"},
      {"no exp", with([](Json& c) { c.erase("exp"); }), false, "expired"},
      {"nbf in 59 s", with([](Json& c) { c["nbf"] = now + 59; }), false, ""},
      {"nbf in 61 s", with([](Json& c) { c["nbf"] = now + 61; }), false, "not yet valid"},
      {"iat in 120 s without nbf", with([](Json& c) { c["iat"] = now + 120; }), false, "not yet valid"},
      {"nbf 0 hides a future iat", with([](Json& c) {
         // The iat counts only when nbf is absent. Here nbf lies far in the past, so the iat two
         // minutes ahead, refused in the case before, does not matter.
         c["nbf"] = 0;
         c["iat"] = now + 120;
       }),
       false, ""},
      {"common name in another letter case", with([](Json& c) { c["common_name"] = "Render-Bot"; }), false,
       "identity not allowed"},
      {"no common name", with([](Json& c) { c.erase("common_name"); }), false, "identity not allowed"},
      {"dashboard token on the API", token(dashboard_claims), false, "aud"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.assertion, c.dashboard), c.failure) << c.name;
  }
  // Audience, signature and common name are as in the accepted dashboard token; only the e-mail
  // differs, so the dashboard goes by the e-mail.
  Json stranger = dashboard_claims;
  stranger["email"] = "someone@example.com";
  EXPECT_EQ(check(token(stranger), true), "identity not allowed");

  settings_.aud.clear();
  EXPECT_EQ(check(good), "aud");
}

TEST_F(AccessTest, KeyCacheFetchesAtMostOncePerMinuteForUnknownKidsAndHourlyForKnownOnes) {
  // Builds the claims around the same time the check uses, so a failure here comes from the keys
  // and not from an expired token.
  auto check_at = [&](double at, const std::string& kid = "k1", const TestKey* signer = nullptr) {
    return check(token(api_claims(at), kid, signer), false, at);
  };
  ASSERT_EQ(check_at(now), "");
  // One second short of an hour after the fetch at now, so the cached key still serves. As this
  // check does not fetch, the last attempt stays at now for the step back to now + 30 below.
  EXPECT_EQ(check_at(now + 3599), "");
  EXPECT_EQ(server_.fetches(), 1u);
  // Within a minute of the last attempt an unknown kid is refused without a fetch.
  EXPECT_EQ(check_at(now + 30, "new"), "unknown kid");
  EXPECT_EQ(server_.fetches(), 1u);

  // Two unknown kids within 60 s: the first fetches, the second does not.
  EXPECT_EQ(check_at(now + 100, "new"), "unknown kid");
  // Only 20 s after the attempt at now + 100, hence no fetch for this kid either.
  EXPECT_EQ(check_at(now + 120, "newer"), "unknown kid");
  EXPECT_EQ(server_.fetches(), 2u);

  // Access rotates its keys; a minute after the last attempt the new kid is fetched.
  server_.set_keys(Json{{"keys", {jwk(key_, "k1"), jwk(other_key_, "new")}}});
  // 61 s after the attempt at now + 100. The refusal at now + 120 made no fetch and so did not
  // start the minute again; otherwise only 41 s would have passed.
  EXPECT_EQ(check_at(now + 161, "new", &other_key_), "");
  EXPECT_EQ(server_.fetches(), 3u);

  // Keys older than an hour are fetched again even for a known kid; a failed
  // fetch keeps the old keys but fails the check with the client's text.
  // Within the back-off after it the check is refused with the same text
  // without a fetch; after the back-off it fetches again.
  server_.set_keys(Json::object(), 500);
  // The last good fetch was at now + 161, so this is one second more than an hour later.
  const double stale = now + 161 + 3601;
  const double backoff = AccessKeyCache::default_failure_backoff_seconds;
  const std::string failed = server_.domain() + "/cdn-cgi/access/certs: status code 500";
  EXPECT_EQ(check_at(stale), failed);
  EXPECT_EQ(check_at(stale + backoff - 1), failed);
  EXPECT_EQ(server_.fetches(), 4u);
  EXPECT_EQ(check_at(stale + backoff), failed);
  EXPECT_EQ(server_.fetches(), 5u);

  // A key-less document empties the map, so the next check fetches again.
  const double later = stale + 2 * backoff;
  // The last failure was at stale + backoff, one full back-off before later, so this check may
  // fetch again: the sixth fetch.
  server_.set_keys(Json{{"keys", Json::array()}});
  EXPECT_EQ(check_at(later), "unknown kid");
  server_.set_keys(Json{{"keys", {jwk(key_, "k1")}}});
  // Only a second after the last attempt, but the once-a-minute limit does not hold back a fetch
  // while the map is empty.
  EXPECT_EQ(check_at(later + 1), "");
  EXPECT_EQ(server_.fetches(), 7u);
  EXPECT_EQ(server_.last_target(), "/cdn-cgi/access/certs");
}

TEST_F(AccessTest, ConcurrentCallersShareOneFetchAndAFailedFetchRefusesForTheBackOff) {
  server_.set_keys(Json::object(), 500);
  server_.hold();
  const std::string assertion = token(api_claims());
  std::vector<std::string> outcomes(6);
  std::vector<std::thread> callers;
  // The vector has its full size before the threads start, so the strings do not move and each
  // thread writes only its own.
  for (std::string& outcome : outcomes) {
    callers.emplace_back([&] { outcome = check(assertion); });
  }
  // Some callers may not have started yet when the fetch arrives. They end the same way: those
  // already waiting share its failure, and later ones fall within the back-off, as they all check
  // at the same time value.
  ASSERT_TRUE(server_.wait_for_fetches(1));
  server_.release();
  for (std::thread& caller : callers) caller.join();
  const std::string failed = server_.domain() + "/cdn-cgi/access/certs: status code 500";
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, failed);
  EXPECT_EQ(server_.fetches(), 1u);

  // The back-off is the cache's own setting.
  AccessKeyCache patient(trust(), 120);
  // The keys in this answer are good; the status 503 alone must make the fetch fail.
  server_.set_keys(Json{{"keys", {jwk(key_, "k1")}}}, 503);
  auto at = [&](double t) {
    auto claims = verify_access_jwt(token(api_claims(t)), false, settings_, patient, t);
    return claims ? "" : claims.error();
  };
  // A new cache has no failure behind it, so it fetches at once although cache_ is still in its
  // back-off.
  EXPECT_EQ(at(now), server_.domain() + "/cdn-cgi/access/certs: status code 503");
  EXPECT_EQ(at(now + 119), server_.domain() + "/cdn-cgi/access/certs: status code 503");
  EXPECT_EQ(server_.fetches(), 2u);
  server_.set_keys(Json{{"keys", {jwk(key_, "k1")}}});
  EXPECT_EQ(at(now + 120), "");
  EXPECT_EQ(server_.fetches(), 3u);
}

TEST_F(AccessTest, CachedKeysAnswerWhileAFetchIsUnderWay) {
  ASSERT_EQ(check(token(api_claims())), "");
  server_.hold();
  std::atomic<bool> unknown_kid_checked = false;
  // 61 s after the first fetch an unknown kid is allowed a new one, which the held server keeps
  // open.
  std::thread fetching([&] {
    EXPECT_EQ(check(token(api_claims(now + 61), "new"), false, now + 61), "unknown kid");
    unknown_kid_checked = true;
  });
  ASSERT_TRUE(server_.wait_for_fetches(2));
  // Runs while the other thread is stuck in its fetch. If the cache kept its lock during a fetch,
  // this call would wait for a release that comes only after it.
  EXPECT_EQ(check(token(api_claims(now + 61)), false, now + 61), "");
  EXPECT_FALSE(unknown_kid_checked);  // the fetch was still waiting for its answer
  server_.release();
  fetching.join();
}

TEST_F(AccessTest, KeysAnswerNestedTooDeepIsNotJson) {
  Json deep = Json::array();
  // The empty array is the first level and the loop wraps it json_max_depth - 1 times, so deep
  // alone nests json_max_depth levels.
  for (size_t level = 1; level < json_max_depth; ++level) deep = Json::array({std::move(deep)});
  // With the document's own array and object, one level too deep.
  server_.set_keys(Json{{"keys", {jwk(key_, "k1"), deep}}});
  // The usable k1 key in the same document does not help: the answer is refused as a whole.
  EXPECT_EQ(check(token(api_claims())), "the Access keys are not JSON");
}

TEST_F(AccessTest, UnconfiguredOrUnreachableKeySourceFailsEveryCheck) {
  for (std::string domain : {"", "http://127.0.0.1", "https:/"}) {
    settings_.team_domain = domain;
    EXPECT_EQ(check(token(api_claims())), "Access is not configured") << domain;
  }
  EXPECT_EQ(server_.fetches(), 0u);

  // A trailing "/" on the domain is kept in the keys address.
  settings_.team_domain = server_.domain() + "/";
  // The keys do arrive through the address with the double slash. Only the issuer fails, because
  // the token names the domain without the "/".
  EXPECT_EQ(check(token(api_claims())), "iss");
  EXPECT_EQ(server_.last_target(), "//cdn-cgi/access/certs");

  AccessKeyCache untrusting;  // the system's store does not know the test CA
  settings_.team_domain = server_.domain();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto claims = verify_access_jwt(token(api_claims()), false, settings_, untrusting, now + attempt);
    ASSERT_FALSE(claims);
    // Only the start is compared, since the rest is the connection's own error text.
    EXPECT_TRUE(claims.error().starts_with(server_.domain() + "/cdn-cgi/access/certs: ")) << claims.error();
  }
}

TEST_F(AccessTest, WorkerCheckReadsTheConfigurationAndTheCurrentTime) {
  // The list of e-mails has a number in it, to show that an entry that is not text does not stop
  // the checks below.
  Json config{{"root", temp_.path().string()},
              {"limits", Json::object()},
              {"access_team_domain", server_.domain()},
              {"access_aud", "api-aud"},
              {"access_dash_aud", "dash-aud"},
              {"access_dash_emails", {"owner@example.com", 7}},
              {"access_allowed_common_names", {"render-bot"}}};
  // The two-argument verify_access_jwt takes no settings, so the state must be installed before it
  // is called.
  install_app_state_for_tests(make_app_state(config, temp_.path()));
  set_access_ca_file_for_tests(certificates_.ca_file.string());
  Json claims = api_claims();
  // This form of the check reads the real clock, which the fixed time in api_claims() does not
  // follow.
  claims["exp"] = now_secs() + 600;
  claims["iat"] = now_secs();
  auto accepted = verify_access_jwt(token(claims), false);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(json_str(*accepted, "common_name"), "render-bot");
  auto dashboard = verify_access_jwt(token(claims), true);
  EXPECT_EQ(dashboard.error(), "aud");
}
