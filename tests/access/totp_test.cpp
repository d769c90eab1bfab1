/*
 * Exercises authenticator-app codes, from bare code generation up to sign-in under lockout.
 * AuthWorld supplies the clock and the auth store: a test moves time by changing world_.now, calls
 * the functions under test, then reads what they saved through world_.stored(). Set-up has two
 * stages, a pending secret and then a confirming code, and the step of that code counts as used. A
 * sign-in test that wants the current code accepted therefore moves the clock on by 30 seconds
 * after set_up_app.
 */
#include "access/totp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "access/limiter.h"
#include "support/auth_world.h"

namespace {

class TotpTest : public ::testing::Test {
 protected:
  // Counts whole 30-second periods, so now = 59 gives 1. The clock is read afresh on each call, so
  // the value follows world_.now within a test.
  int64_t step() const { return static_cast<int64_t>(std::floor(world_.now / 30)); }
  // Set-up confirmed with the code of the current step; gives the secret.
  std::string set_up_app() {
    Json setup = begin_totp_setup("owner", TotpResume::new_secret).value();
    const std::string secret = json_str(setup, "secret");
    auto confirmed = confirm_totp_setup(totp_code_at(secret, step()));
    EXPECT_TRUE(confirmed && !*confirmed);
    return secret;
  }
  // A store error fails the test here, so a plain false stands for a refused code. Tries without a
  // client name share one address and count together towards its lockout.
  bool sign_in(const std::string& code, const std::string& client = "9.9.9.9") {
    auto accepted = check_totp_code(code, client);
    EXPECT_TRUE(accepted) << accepted.error();
    return accepted && *accepted;
  }

  AuthWorld world_;
};

}  // namespace

TEST_F(TotpTest, CodesMatchTheReferenceVectors) {
  const std::string secret = base32_encode("12345678901234567890");
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Integer division turns Unix seconds into the step: 59 / 30 is 1. Codes are text because 081804
  // and 005924 would lose their leading zeros as numbers.
  EXPECT_EQ(totp_code_at(secret, 59 / 30), "287082");
  EXPECT_EQ(totp_code_at(secret, 1111111109 / 30), "081804");
  EXPECT_EQ(totp_code_at(secret, 1234567890 / 30), "005924");
  // Lower case and padding decode to the same key.
  EXPECT_EQ(totp_code_at("gezdgnbvgy3tqojqgezdgnbvgy3tqojq====", 1234567890 / 30), "005924");
}

TEST_F(TotpTest, CodeCheckReadsDigitsOnlyAndTriesNeighbouringSteps) {
  const std::string secret = base32_encode("12345678901234567890");
  const std::string code = totp_code_at(secret, step());
  struct Case {
    std::string typed;
    bool ok;
  } cases[] = {
      {code, true},
      {code.substr(0, 3) + " " + code.substr(3), true},
      {code.substr(0, 3) + "-" + code.substr(3), true},
      {"x" + code + "\n", true},
      {code.substr(0, 5), false},
      {code + "0", false},
      {"", false},
      {totp_code_at(secret, step() - 1), true},
      {totp_code_at(secret, step() + 1), true},
      {totp_code_at(secret, step() + 2), false},
      {totp_code_at(secret, step() - 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_totp(secret, c.typed, 0).ok, c.ok) << c.typed;
  // The matched step is reported rather than the current one, because that is the value a later
  // check needs as its last_step.
  EXPECT_EQ(check_totp(secret, totp_code_at(secret, step() + 1), 0).step, step() + 1);
  EXPECT_FALSE(check_totp(secret, code, step()).ok) << "a step not after last_step never matches";
}

TEST_F(TotpTest, SetUpGivesSecretAndAddressAndConfirmsWithItsFirstCode) {
  Json setup = begin_totp_setup("me@example.com", TotpResume::reuse_pending).value();
  const std::string secret = json_str(setup, "secret");
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(json_str(setup, "uri"), "otpauth://totp/Velmor%3Ame%40example.com?secret=" + secret +
                                        "&issuer=Velmor&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(world_.stored()["totp_pending"], (Json{{"secret", secret}, {"expires", world_.now + 900}}));
  EXPECT_FALSE(totp_is_set().value());

  EXPECT_EQ(confirm_totp_setup("000000").value(),
            Refusal("wrong code, check the phone's clock and try again"));
  EXPECT_EQ(world_.stored()["fails"], Json::array()) << "no failed try while setting up";
  ASSERT_EQ(confirm_totp_setup(totp_code_at(secret, step())).value(), Refusal());
  Json totp = world_.stored()["totp"];
  EXPECT_EQ(totp["secret"], secret);
  EXPECT_EQ(totp["last_step"], step());
  EXPECT_EQ(totp["created"], world_.now);
  EXPECT_TRUE(world_.stored()["totp_pending"].is_null());
  EXPECT_TRUE(totp_is_set().value());
  EXPECT_EQ(world_.log_count("dashboard: authenticator app set up"), 1u);
  EXPECT_EQ(world_.log().find(secret), std::string::npos);

  // The confirming code is used up.
  EXPECT_FALSE(sign_in(totp_code_at(secret, step())));
  EXPECT_EQ(begin_totp_setup("owner", TotpResume::new_secret).value()["uri"].get<std::string>().substr(0, 32),
            "otpauth://totp/Velmor%3Aowner?se");
}

TEST_F(TotpTest, PendingSetUpIsResumedOrReplacedAndExpires) {
  const std::string first = json_str(begin_totp_setup("owner", TotpResume::reuse_pending).value(), "secret");
  world_.now += 100;
  EXPECT_EQ(json_str(begin_totp_setup("owner", TotpResume::reuse_pending).value(), "secret"), first);
  // Resuming keeps the secret but restarts the 900 seconds: a set-up begun at t now ends at t +
  // 1000.
  EXPECT_EQ(world_.stored()["totp_pending"]["expires"], world_.now + 900);
  const std::string second = json_str(begin_totp_setup("owner", TotpResume::new_secret).value(), "secret");
  EXPECT_NE(second, first);
  // The second secret was made at t + 100 and ends at t + 1000; the clock now stands at t + 1001.
  world_.now += 901;
  EXPECT_EQ(confirm_totp_setup(totp_code_at(second, step())).value(), Refusal("setup expired, start again"));
  EXPECT_NE(json_str(begin_totp_setup("owner", TotpResume::reuse_pending).value(), "secret"), second)
      << "an expired set-up is not resumed";
  // The call above left a fresh set-up pending. The refusal below shows that removal drops the
  // pending secret too, not just a confirmed app.
  ASSERT_TRUE(remove_totp());
  EXPECT_EQ(confirm_totp_setup("123456").value(), Refusal("setup expired, start again"));
  EXPECT_EQ(world_.log_count("dashboard: authenticator app removed"), 1u);
}

TEST_F(TotpTest, EachCodeSignsInOnceAndOnlyLaterStepsFollow) {
  const std::string secret = set_up_app();
  // With set-up at step s, the codes accepted here are s + 1, s + 3 and s + 4. Using s + 3 early
  // also shuts out s + 2, which was never used, because a match must lie after last_step.
  world_.now += 30;
  EXPECT_TRUE(sign_in(totp_code_at(secret, step())));
  EXPECT_FALSE(sign_in(totp_code_at(secret, step()))) << "replay in the same step";
  world_.now += 30;
  EXPECT_TRUE(sign_in(totp_code_at(secret, step() + 1)));  // the phone runs ahead
  EXPECT_FALSE(sign_in(totp_code_at(secret, step())));
  world_.now += 30;
  EXPECT_FALSE(sign_in(totp_code_at(secret, step())));
  EXPECT_TRUE(sign_in(totp_code_at(secret, step() + 1)));
  EXPECT_EQ(world_.stored()["totp"]["last_step"], step() + 1);
  EXPECT_EQ(world_.log_count("dashboard: failed unlock (wrong authenticator code)"), 3u);
}

TEST_F(TotpTest, LockedOutClientIsRefusedWithoutRecordingEvenWithTheRightCode) {
  const std::string secret = set_up_app();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sign_in("000000"));
  world_.now += 30;
  EXPECT_FALSE(sign_in(totp_code_at(secret, step())));
  // Still five: the try made during the lockout was refused without adding an entry.
  EXPECT_EQ(world_.stored()["fails"].size(), 5u);
  // The same code works for another client, so the refused try did not use it up.
  EXPECT_TRUE(sign_in(totp_code_at(secret, step()), "another client"));
  // Thirty tries across clients lock everyone out of codes.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(sign_in("000000", "c" + std::to_string(i)));
  world_.now += 30;
  EXPECT_FALSE(sign_in(totp_code_at(secret, step()), "fresh client"));
  EXPECT_GT(lockout_seconds("fresh client", LockoutRule::with_global).value(), 0u);
}

TEST_F(TotpTest, WithoutAnAppNothingSignsInAndNothingIsRecorded) {
  // A pending set-up is not an app yet: it accepts no sign-in and counts no failure.
  begin_totp_setup("owner", TotpResume::new_secret).value();
  EXPECT_FALSE(sign_in("123456"));
  EXPECT_EQ(world_.stored()["fails"], Json::array());
}

TEST_F(TotpTest, StoreFailuresFailTheOperation) {
  const std::string secret = set_up_app();
  world_.break_saves();
  // The result must be an error, not a plain false; otherwise codes could be guessed without limit
  // while the store cannot save.
  EXPECT_FALSE(check_totp_code("000000", "c")) << "a wrong code that cannot be counted";
  world_.now += 30;
  EXPECT_FALSE(check_totp_code(totp_code_at(secret, step()), "c")) << "a replay guard that cannot be saved";
  EXPECT_FALSE(begin_totp_setup("owner", TotpResume::new_secret));
  EXPECT_FALSE(remove_totp());
  world_.mend_saves();
  // The clock has not moved since the failed save, so this shows that the failed try did not use
  // up the code.
  EXPECT_TRUE(sign_in(totp_code_at(secret, step())));
}

TEST_F(TotpTest, SameCodeSentAtOnceSignsInOnlyOnce) {
  const std::string secret = set_up_app();
  world_.now += 30;
  const std::string code = totp_code_at(secret, step());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Eight client names keep the seven refusals from locking out one client, which would leave some
  // of them unrecorded.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto result = check_totp_code(code, "client " + std::to_string(i));
      if (result && *result) ++accepted;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(world_.stored()["fails"].size(), 7u);
}
