/*
 * Runs passkey registration and sign-in end to end: a software authenticator answers options that
 * carry a challenge, and the finish functions check the answer and update the stored state. Their
 * result has two layers: an error when the operation itself fails, as when state cannot be saved,
 * and otherwise a Refusal that is empty on success or holds the reason. A successful finish uses
 * up its challenge, so a new attempt starts with new options. The case tables spoil one part of a
 * good answer at a time and expect the text for it, then compare the stored passkeys, failed tries
 * and log.
 */
#include "access/passkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "access/webauthn.h"
#include "access/webauthn_data.h"
#include "support/auth_world.h"
#include "support/soft_authenticator.h"

using namespace std::string_literals;

namespace {

using namespace test_cbor;

constexpr const char* rp_id = "localhost";
constexpr const char* origin = "https://localhost";
// A registration challenge is tied to the context it was issued for; finishing under another one
// is refused as expired.
constexpr const char* context = "setup:owner";

// Good client data with one more member, nested deeper than outside JSON may be.
std::string with_deep_member(const std::string& client_data) {
  // Cuts the text at its last closing brace and appends a member holding 200 nested arrays, so the
  // JSON stays well formed and only its depth can make it fail.
  return client_data.substr(0, client_data.rfind('}')) + ",\"x\":" + std::string(200, '[') +
         std::string(200, ']') + "}";
}

// Every piece of a registration answer, so a case can spoil one.
struct RegistrationParts {
  std::string challenge;  // as posted
  std::string type = "webauthn.create";
  std::string client_challenge;  // inside the client data
  std::string origin = ::origin;
  std::optional<bool> cross_origin;
  std::string rp_id = ::rp_id;
  // 0x45 is user present (0x01), user verified (0x04) and credential data attached (0x40). The
  // flag cases below clear one bit each: 0x44, 0x41 and 0x05.
  uint8_t flags = 0x45;
  uint32_t sign_count = 0;
  std::string credential_id;
  std::string cose_key;
  // The three hooks return their input unchanged by default and work at different layers: on the
  // raw authenticator data before it is wrapped, on the attestation object before base64url, and
  // on the client data after base64url.
  std::function<std::string(std::string)> spoil_auth_data = [](std::string data) { return data; };
  std::function<std::string(std::string)> spoil_attestation = [](std::string object) { return object; };
  std::function<std::string(std::string)> spoil_client_data_b64 = [](std::string text) { return text; };
};

// Builds the posted body from the inside out, so a spoiled inner part still arrives in sound outer
// layers and reaches the check meant for it. The posted challenge and the one in the client data
// come from separate fields, so a case can make them disagree.
Json registration_body(const RegistrationParts& parts) {
  const std::string client_data =
      client_data_json(parts.type, parts.client_challenge, parts.origin, parts.cross_origin);
  const std::string auth_data = parts.spoil_auth_data(authenticator_data(
      parts.rp_id, parts.flags, parts.sign_count, std::make_pair(parts.credential_id, parts.cose_key)));
  return Json{{"challenge", parts.challenge},
              {"clientDataJSON", parts.spoil_client_data_b64(b64u(client_data))},
              {"attestationObject", b64u(parts.spoil_attestation(attestation_object(auth_data)))}};
}

// Wraps the integer 1 in one-item arrays, working outwards: a depth of 2 gives [[1]], and a depth
// of 0 gives the bare integer.
std::string nested_arrays(int depth) {
  std::string item = integer(1);
  for (int i = 0; i < depth; ++i) item = array({item});
  return item;
}

class PasskeysTest : public ::testing::Test {
 protected:
  // Asks for options and answers them in one go. The finish result is handed back unopened, so
  // that a test with broken saves can look at its error.
  Result<Refusal> register_key(const SoftAuthenticator& key, std::string_view name = "") {
    Json options = passkey_registration_options("owner", context, rp_id).value();
    return finish_passkey_registration(key.register_body(options, origin, name), context, rp_id, origin);
  }
  Json login_options() { return passkey_login_options(rp_id).value(); }
  // Failed tries are counted per client, so calls that leave out the client add to the same count.
  Result<Refusal> sign_in(const Json& body, const std::string& client = "5.6.7.8") {
    return finish_passkey_login(body, rp_id, origin, client);
  }
  Json passkeys() const { return world_.stored()["passkeys"]; }
  // Changes the counter of the first stored passkey by loading the whole state, editing it and
  // storing it back. A passkey must be registered already.
  void set_stored_count(int64_t count) {
    Json state = world_.stored();
    state["passkeys"][0]["sign_count"] = count;
    world_.store(state);
  }
  // Five failed tries lock a client out. A table with more failing cases than that has to clear
  // the list after each one, or later cases would get the lockout text instead of their own
  // reason.
  void forget_failures() {
    Json state = world_.stored();
    state["fails"] = Json::array();
    world_.store(state);
  }

  AuthWorld world_;
};

}  // namespace

TEST_F(PasskeysTest, RegistrationStoresEs256AndRs256Keys) {
  SoftAuthenticator ec(SoftKeyType::es256);
  SoftAuthenticator rsa(SoftKeyType::rs256);
  ASSERT_EQ(register_key(ec, "Laptop").value(), Refusal());
  ASSERT_EQ(register_key(rsa).value(), Refusal());
  Json stored = passkeys();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["cred_id"], ec.credential_id_b64u());
  // These are COSE numbers: key type 2 with algorithm -7 is an elliptic curve key with ES256, and
  // type 3 with -257 below is RSA with RS256.
  EXPECT_EQ(stored[0]["kty"], 2);
  EXPECT_EQ(stored[0]["alg"], -7);
  EXPECT_EQ(stored[0]["name"], "Laptop");
  EXPECT_EQ(stored[0]["rp"], "localhost");
  EXPECT_EQ(stored[0]["sign_count"], 0);
  EXPECT_EQ(stored[0]["created"], world_.now);
  EXPECT_TRUE(stored[0]["last_used"].is_null());
  EXPECT_TRUE(json_str(stored[0]["pub"], "x").starts_with("0x"));
  EXPECT_EQ(stored[1]["kty"], 3);
  EXPECT_EQ(stored[1]["alg"], -257);
  EXPECT_EQ(stored[1]["pub"]["e"], "0x10001");
  // The second key was registered with an empty name, which is stored as "Passkey".
  EXPECT_EQ(stored[1]["name"], "Passkey");
  EXPECT_EQ(world_.log_count("dashboard: passkey added (Laptop)"), 1u);
  EXPECT_EQ(world_.log_count("dashboard: passkey added (Passkey)"), 1u);
}

TEST_F(PasskeysTest, RegistrationRefusesEachSpoiledPartWithItsText) {
  SoftAuthenticator key;
  SoftAuthenticator rsa(SoftKeyType::rs256);
  const std::string ec_key = key.cose_key();
  // Pairs one spoiled part with the exact refusal it must give. In the first case the client data
  // still carries the issued challenge, so the two challenges differ as well; the answer "setup
  // expired" shows that the posted one is looked up before they are compared.
  struct Case {
    std::string expected;
    std::function<void(RegistrationParts&)> spoil;
  } cases[] = {
      {"setup expired, try again", [](RegistrationParts& p) { p.challenge = "unknown"; }},
      {"passkey rejected: bad base64",
       [](RegistrationParts& p) {
         p.spoil_client_data_b64 = [](std::string) { return std::string("not*base64"); };
       }},
      {"passkey rejected: bad client data",
       [](RegistrationParts& p) { p.spoil_client_data_b64 = [](std::string) { return b64u("{not json"); }; }},
      {"passkey rejected: bad client data",
       [](RegistrationParts& p) {
         // Decodes the good client data, adds the deep member and encodes it again. Type,
         // challenge and origin would all pass, so it is the nesting that makes the parse fail.
         p.spoil_client_data_b64 = [](std::string good) {
           return b64u(with_deep_member(base64url_decode(good).value()));
         };
       }},
      {"passkey rejected: wrong ceremony type", [](RegistrationParts& p) { p.type = "webauthn.get"; }},
      {"passkey rejected: challenge mismatch", [](RegistrationParts& p) { p.client_challenge.pop_back(); }},
      {"passkey rejected: origin mismatch", [](RegistrationParts& p) { p.origin = "https://evil.example"; }},
      {"passkey rejected: origin mismatch",
       [](RegistrationParts& p) { p.origin = "https://localhost:8443"; }},
      {"passkey rejected: cross-origin not allowed", [](RegistrationParts& p) { p.cross_origin = true; }},
      {"passkey rejected: bad attestation",
       [](RegistrationParts& p) {
         // Half of the object ends before the lengths it announces are filled, so decoding runs
         // out of bytes.
         p.spoil_attestation = [](std::string object) { return object.substr(0, object.size() / 2); };
       }},
      {"passkey rejected: bad attestation",
       [](RegistrationParts& p) {
         // The map does have an authData key, yet the answer is "bad attestation" and not "no
         // authData": the decoder gives up on 300 levels of nesting before the key is looked at.
         p.spoil_attestation = [](std::string) { return map({{text("authData"), nested_arrays(300)}}); };
       }},
      {"passkey rejected: no authData",
       [](RegistrationParts& p) {
         // The top level is an array here, so there is no map in which to look up authData. The
         // next case has the key, but with a text value where a byte string is needed.
         p.spoil_attestation = [](std::string) { return array({text("authData")}); };
       }},
      {"passkey rejected: no authData",
       [](RegistrationParts& p) {
         p.spoil_attestation = [](std::string) { return map({{text("authData"), text("x")}}); };
       }},
      {"passkey rejected: authData too short",
       [](RegistrationParts& p) { p.spoil_auth_data = [](std::string data) { return data.substr(0, 36); }; }},
      {"passkey rejected: rpId mismatch", [](RegistrationParts& p) { p.rp_id = "evil.example"; }},
      {"passkey rejected: user not present", [](RegistrationParts& p) { p.flags = 0x44; }},
      {"passkey rejected: user not verified (Face ID / PIN required)",
       [](RegistrationParts& p) { p.flags = 0x41; }},
      {"passkey rejected: no credential data", [](RegistrationParts& p) { p.flags = 0x05; }},
      {"passkey rejected: no credential data",
       [](RegistrationParts& p) { p.spoil_auth_data = [](std::string data) { return data.substr(0, 54); }; }},
      {"passkey rejected: bad credential id",
       [](RegistrationParts& p) {
         // Authenticator data opens with 37 bytes: 32 of RP id hash, 1 of flags and 4 of counter.
         // After the 16-byte AAGUID, the big-endian credential id length sits at 37 + 16 = 53, and
         // this sets it to 256. The explicit count of 2 is needed because the second byte is zero.
         // By the same layout, the cut to 36 bytes above leaves the opening one byte short, and
         // the cut to 54 ends inside the length field.
         p.spoil_auth_data = [](std::string data) { return data.replace(53, 2, "\x01\x00", 2); };
       }},
      {"passkey rejected: bad key", [](RegistrationParts& p) { p.cose_key = p.cose_key.substr(0, 20); }},
      {"passkey rejected: bad key",
       [](RegistrationParts& p) {
         // COSE labels: 1 is the key type, 3 the algorithm, -1 the curve, -2 the x coordinate and
         // -3 the y coordinate. Here y is missing.
         p.cose_key = map({{integer(1), integer(2)},
                           {integer(3), integer(-7)},
                           {integer(-1), integer(1)},
                           {integer(-2), bytes(std::string(32, '\1'))}});
       }},
      {"passkey rejected: bad key",
       [](RegistrationParts& p) {
         // Both coordinates are present, but x is a text string where a byte string is required.
         p.cose_key = map({{integer(1), integer(2)},
                           {integer(3), integer(-7)},
                           {integer(-1), integer(1)},
                           {integer(-2), text("x")},
                           {integer(-3), bytes("y")}});
       }},
      {"passkey rejected: unsupported key type kty=2 alg=-7",
       [](RegistrationParts& p) {
         // Curve 2 is P-384, which is not accepted even though type and algorithm are. The map has
         // no coordinates either, so this answer shows that the curve is checked before they are
         // read.
         p.cose_key = map({{integer(1), integer(2)}, {integer(3), integer(-7)}, {integer(-1), integer(2)}});
       }},
      {"passkey rejected: unsupported key type kty=1 alg=-8",
       [](RegistrationParts& p) {
         // This is an Ed25519 key: type 1, algorithm -8 (EdDSA), curve 6.
         p.cose_key = map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(6)}});
       }},
      {"passkey rejected: unsupported key type kty=2 alg=0",
       [](RegistrationParts& p) {
         // The algorithm is left out, and the refusal reports it as alg=0.
         p.cose_key = map({{integer(1), integer(2)}, {integer(-1), integer(1)}});
       }},
      {"passkey rejected: unsupported key type kty=3 alg=-7",
       [&](RegistrationParts& p) {
         // Type and algorithm must fit each other: both numbers are accepted elsewhere, but an RSA
         // key with ES256 is not.
         p.cose_key = map({{integer(1), integer(3)}, {integer(3), integer(-7)}});
       }},
      {"passkey rejected: bad EC key",
       [](RegistrationParts& p) {
         // Types and lengths are right this time, but the two coordinates do not form a point on
         // P-256.
         p.cose_key = map({{integer(1), integer(2)},
                           {integer(3), integer(-7)},
                           {integer(-1), integer(1)},
                           {integer(-2), bytes(std::string(32, '\1'))},
                           {integer(-3), bytes(std::string(32, '\2'))}});
       }},
      {"passkey rejected: bad EC key",
       [](RegistrationParts& p) {
         // The x coordinate has 33 bytes, one more than a P-256 coordinate takes.
         p.cose_key = map({{integer(1), integer(2)},
                           {integer(3), integer(-7)},
                           {integer(-1), integer(1)},
                           {integer(-2), bytes(std::string(33, '\1'))},
                           {integer(-3), bytes(std::string(32, '\2'))}});
       }},
  };
  for (const Case& c : cases) {
    RegistrationParts parts;
    parts.challenge = json_str(passkey_registration_options("owner", context, rp_id).value(), "challenge");
    parts.client_challenge = parts.challenge;
    parts.credential_id = key.credential_id();
    parts.cose_key = ec_key;
    // Has to run after the good values are filled in, or they would overwrite the spoiled field;
    // the case that drops the last character of the client challenge also needs a value to
    // shorten.
    c.spoil(parts);
    EXPECT_EQ(finish_passkey_registration(registration_body(parts), context, rp_id, origin).value(),
              Refusal(c.expected));
  }
  EXPECT_EQ(passkeys(), Json::array());
  EXPECT_EQ(world_.stored()["fails"], Json::array()) << "registration counts no failed tries";

  // The unspoiled parts register, with the origin written as the relay may write it.
  RegistrationParts parts;
  parts.challenge = parts.client_challenge =
      json_str(passkey_registration_options("owner", context, rp_id).value(), "challenge");
  parts.credential_id = rsa.credential_id();
  parts.cose_key = rsa.cose_key();
  // Host case and the default port do not count in the comparison, while port 8443 in the table
  // above is a mismatch.
  parts.origin = "https://LOCALHOST:443";
  EXPECT_EQ(finish_passkey_registration(registration_body(parts), context, rp_id, origin).value(), Refusal());
}

TEST_F(PasskeysTest, ChallengeOfAnotherContextOrAUsedOneExpiresTheSetUp) {
  SoftAuthenticator key;
  // Issued for context ab12cd34 but finished under setup:owner, so the challenge does not count
  // for this set-up.
  Json options = passkey_registration_options("owner", "ab12cd34", rp_id).value();
  Json body = key.register_body(options, origin);
  EXPECT_EQ(finish_passkey_registration(body, context, rp_id, origin).value(),
            Refusal("setup expired, try again"));
  options = passkey_registration_options("owner", context, rp_id).value();
  body = key.register_body(options, origin);
  ASSERT_EQ(finish_passkey_registration(body, context, rp_id, origin).value(), Refusal());
  // The same body is sent again. Its challenge was used up by the success just before, so this is
  // answered as expired and not as a duplicate passkey.
  EXPECT_EQ(finish_passkey_registration(body, context, rp_id, origin).value(),
            Refusal("setup expired, try again"));
  // A fresh challenge gets past the expiry check, and now the credential id that is already stored
  // is what stops the registration.
  EXPECT_EQ(register_key(key).value(), Refusal("this passkey is already added"));
  EXPECT_EQ(passkeys().size(), 1u);
}

TEST_F(PasskeysTest, NamesAreCutTo40Characters) {
  SoftAuthenticator first, second;
  ASSERT_EQ(register_key(first, std::string(50, 'n')).value(), Refusal());
  // The limit counts characters, not bytes. The name is 39 letters and two accented ones of two
  // bytes each, 41 characters in 43 bytes; the cut keeps 40 characters in 41 bytes and does not
  // split the last one.
  ASSERT_EQ(register_key(second, std::string(39, 'a') + "\xc3\xa9\xc3\xa9").value(), Refusal());
  EXPECT_EQ(passkeys()[0]["name"], std::string(40, 'n'));
  EXPECT_EQ(passkeys()[1]["name"], std::string(39, 'a') + "\xc3\xa9");
}

TEST(HexNumberTest, NumbersAreStoredWithoutLeadingZerosAndReadBack) {
  struct Case {
    // Inputs with a zero byte need an explicit length or the s suffix, as a plain literal would
    // end at that byte. For 00 01 02 the text is 0x102: the zero byte goes, and so does the zero
    // digit of the next byte. No bytes and three zero bytes both give 0x0.
    std::string bytes;
    std::string text;
  } cases[] = {{std::string("\0\1\2", 3), "0x102"},
               {"\x01\x00\x01"s, "0x10001"},
               {"", "0x0"},
               {std::string(3, '\0'), "0x0"},
               {"\xab\xcd", "0xabcd"}};
  for (const Case& c : cases) EXPECT_EQ(hex_number_text(c.bytes), c.text);
  // An odd number of digits is filled up in front, so 102 reads as the bytes 01 02.
  EXPECT_EQ(hex_number_bytes("0x102"), "\x01\x02");
  // The reader is lenient: a doubled 0x prefix, capital digits and characters that are not hex
  // digits do not make it fail.
  EXPECT_EQ(hex_number_bytes("0x0x10001"), "\x01\x00\x01"s);
  EXPECT_EQ(hex_number_bytes("0xABcd"), "\xab\xcd");
  EXPECT_EQ(hex_number_bytes("0xzz01"), "\x01");
  // Zero reads back as one zero byte, not as an empty string, so empty input does not survive the
  // round trip.
  EXPECT_EQ(hex_number_bytes("0x0"), std::string(1, '\0'));
}

TEST_F(PasskeysTest, SignInChecksTheSignatureAndKeepsTheCounter) {
  for (SoftKeyType type : {SoftKeyType::es256, SoftKeyType::rs256}) {
    // Empties the state, so that the key of this round is the first stored passkey again.
    world_.store(Json::object());
    SoftAuthenticator key(type);
    ASSERT_EQ(register_key(key).value(), Refusal());
    // Moves the clock on, so that last_used can be told apart from the time of registration.
    world_.now += 10;
    ASSERT_EQ(sign_in(key.assertion_body(login_options(), origin)).value(), Refusal());
    EXPECT_EQ(passkeys()[0]["sign_count"], 1);
    EXPECT_EQ(passkeys()[0]["last_used"], world_.now);
    ASSERT_EQ(sign_in(key.assertion_body(login_options(), "https://localhost:443")).value(), Refusal());
    EXPECT_EQ(passkeys()[0]["sign_count"], 2);
  }
}

TEST_F(PasskeysTest, CounterMustRiseOnceEitherSideUsesIt) {
  struct Case {
    int64_t stored;
    uint32_t fresh;
    // The new counter must be above the stored one, except that 0 after 0 passes, as some
    // authenticators keep no counter. Falling from 5 to 0 is refused, so a zero does not switch
    // the check off once a count is stored. The last case reaches the largest 32-bit unsigned
    // value, which a signed 32-bit counter could not hold.
    bool passes;
  } cases[] = {{0, 0, true},
               {0, 7, true},
               {5, 6, true},
               {5, 5, false},
               {5, 4, false},
               {5, 0, false},
               {4294967294, 4294967295u, true}};
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  for (const Case& c : cases) {
    set_stored_count(c.stored);
    key.sign_count = c.fresh;
    // With 0 as the last argument the authenticator sends its counter as set above. Without that
    // argument it moves up by one per assertion, as the sign-in test shows with 1 and then 2.
    auto outcome = sign_in(key.assertion_body(login_options(), origin, 0)).value();
    if (c.passes) {
      EXPECT_EQ(outcome, Refusal()) << c.stored << " -> " << c.fresh;
      EXPECT_EQ(passkeys()[0]["sign_count"], c.fresh);
    } else {
      EXPECT_EQ(outcome, Refusal("passkey check failed: sign counter went backwards (cloned key?)"))
          << c.stored << " -> " << c.fresh;
      // A refused attempt must leave the stored counter alone; taking over the lower value would
      // let the next use of it pass.
      EXPECT_EQ(passkeys()[0]["sign_count"], c.stored);
    }
    forget_failures();
  }
}

TEST_F(PasskeysTest, SpoiledAssertionsFailWithTheirReasonAndCountAsFailedTries) {
  SoftAuthenticator key;
  SoftAuthenticator stranger;
  ASSERT_EQ(register_key(key).value(), Refusal());
  struct Case {
    std::string reason;
    // Takes the challenge as an argument because each case gets a new one at run time. In the
    // flags, 5 is present and verified, 4 lacks presence and 1 lacks verification. The count of 9
    // is above the stored 0, so the counter is not what fails.
    std::function<Json(const std::string& challenge)> body;
  } cases[] = {
      {"wrong ceremony type",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.create", c, origin),
                                     authenticator_data(rp_id, 5, 9));
       }},
      {"challenge mismatch",
       [&](const std::string& c) {
         // The body is posted with the right challenge, but the client data that gets signed holds
         // another one.
         return key.signed_assertion(c, client_data_json("webauthn.get", c + "x", origin),
                                     authenticator_data(rp_id, 5, 9));
       }},
      {"origin mismatch",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.get", c, "https://evil.example"),
                                     authenticator_data(rp_id, 5, 9));
       }},
      {"cross-origin not allowed",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.get", c, origin, true),
                                     authenticator_data(rp_id, 5, 9));
       }},
      {"bad client data",
       [&](const std::string& c) { return key.signed_assertion(c, "[1,", authenticator_data(rp_id, 5, 9)); }},
      {"bad client data",
       [&](const std::string& c) {
         return key.signed_assertion(c, with_deep_member(client_data_json("webauthn.get", c, origin)),
                                     authenticator_data(rp_id, 5, 9));
       }},
      {"rpId mismatch",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                     authenticator_data("evil.example", 5, 9));
       }},
      {"user not present",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                     authenticator_data(rp_id, 4, 9));
       }},
      {"user not verified (Face ID / PIN required)",
       [&](const std::string& c) {
         return key.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                     authenticator_data(rp_id, 1, 9));
       }},
      {"authData too short",
       [&](const std::string& c) {
         // Leaves 36 bytes, one fewer than the fixed opening of hash, flags and counter.
         return key.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                     authenticator_data(rp_id, 5, 9).substr(0, 36));
       }},
      {"bad signature",
       [&](const std::string& c) {
         // Another key signs, and the body then gets the id of the registered one. The lookup
         // succeeds, and checking the signature against the stored public key is what fails.
         Json body = stranger.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                               authenticator_data(rp_id, 5, 9));
         body["id"] = key.credential_id_b64u();
         return body;
       }},
      {"bad base64",
       [&](const std::string& c) {
         Json body = key.signed_assertion(c, client_data_json("webauthn.get", c, origin),
                                          authenticator_data(rp_id, 5, 9));
         // One base64 character carries 6 bits, which is less than a byte, so it cannot be
         // decoded.
         body["signature"] = "a";
         return body;
       }},
  };
  std::map<std::string, size_t> logged;  // a reason may come from more than one case
  for (const Case& c : cases) {
    const std::string challenge = json_str(login_options(), "challenge");
    EXPECT_EQ(sign_in(c.body(challenge)).value(), Refusal("passkey check failed: " + c.reason));
    EXPECT_EQ(world_.stored()["fails"].size(), 1u) << c.reason;
    // The log is not cleared between cases, so the expected count grows when a reason returns: the
    // second "bad client data" case expects 2 lines.
    EXPECT_EQ(world_.log_count("dashboard: failed unlock (passkey: " + c.reason + ")"), ++logged[c.reason]);
    forget_failures();
  }
  // Although most cases sent a count of 9, none of the refused attempts may touch the counter or
  // the time of last use.
  EXPECT_EQ(passkeys()[0]["sign_count"], 0);
  EXPECT_TRUE(passkeys()[0]["last_used"].is_null());
}

TEST_F(PasskeysTest, UnknownOrForeignPasskeyIsNotRegistered) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  SoftAuthenticator unknown;
  EXPECT_EQ(sign_in(unknown.assertion_body(login_options(), origin)).value(),
            Refusal("this passkey is not registered"));
  // The same credential under another RP id.
  Json options = passkey_login_options("relay.example.com").value();
  // The key is stored for localhost. Signing in under another RP id gets the same answer as an
  // unknown key, although the credential id is known.
  Json body = key.assertion_body(options, "https://relay.example.com");
  EXPECT_EQ(finish_passkey_login(body, "relay.example.com", "https://relay.example.com", "c").value(),
            Refusal("this passkey is not registered"));
  EXPECT_EQ(world_.log_count("dashboard: failed unlock (unknown passkey)"), 2u);
}

TEST_F(PasskeysTest, ReplayedAssertionExpiresAndRecordsNothing) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  Json body = key.assertion_body(login_options(), origin);
  ASSERT_EQ(sign_in(body).value(), Refusal());
  // A replay is answered as expired, not as a counter going backwards, so the used-up challenge is
  // noticed first. It does not count as a failed try.
  EXPECT_EQ(sign_in(body).value(), Refusal("unlock expired, try again"));
  EXPECT_EQ(world_.stored()["fails"], Json::array());
}

TEST_F(PasskeysTest, LockedOutClientIsRefusedBeforeItsChallengeIsUsed) {
  SoftAuthenticator key;
  SoftAuthenticator unknown;
  ASSERT_EQ(register_key(key).value(), Refusal());
  // Five failed tries from the default client are enough to lock it out.
  for (int i = 0; i < 5; ++i) sign_in(unknown.assertion_body(login_options(), origin)).value();
  Json body = key.assertion_body(login_options(), origin);
  EXPECT_EQ(sign_in(body).value(), Refusal("too many failed tries, wait a few minutes"));
  // The refused attempt adds no sixth entry to the failure list.
  EXPECT_EQ(world_.stored()["fails"].size(), 5u);
  EXPECT_EQ(sign_in(body, "another client").value(), Refusal()) << "the challenge was left in place";
}

TEST_F(PasskeysTest, RecordWithoutAlgIsCheckedAsRs256) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  Json state = world_.stored();
  // The stored key is an ES256 one. Without alg it is checked as RS256, so even its good signature
  // fails, and does so as an ordinary refusal instead of an error.
  state["passkeys"][0].erase("alg");
  world_.store(state);
  EXPECT_EQ(sign_in(key.assertion_body(login_options(), origin)).value(),
            Refusal("passkey check failed: bad signature"));
}

TEST_F(PasskeysTest, RemovalDropsThePasskeyAndSaysWhetherOneWasThere) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  // Removing an id that is not stored gives false and writes no log line, which is why the count
  // below is 1 after two calls.
  EXPECT_FALSE(remove_passkey("other").value());
  EXPECT_TRUE(remove_passkey(key.credential_id_b64u()).value());
  EXPECT_EQ(passkeys(), Json::array());
  EXPECT_EQ(world_.log_count("dashboard: passkey removed"), 1u);
}

TEST_F(PasskeysTest, FailuresThatCannotBeSavedFailTheOperation) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  world_.break_saves();
  // The helpers take value() of the options, so issuing a challenge has to work while saves are
  // broken. It is the finish step, which must save, that returns the error.
  EXPECT_FALSE(sign_in(key.assertion_body(login_options(), origin))) << "the counter cannot be kept";
  SoftAuthenticator unknown;
  EXPECT_FALSE(sign_in(unknown.assertion_body(login_options(), origin)))
      << "the failed try cannot be counted";
  SoftAuthenticator other;
  EXPECT_FALSE(register_key(other));
}

TEST_F(PasskeysTest, AssertionsWithTheSameCountSentAtOncePassOnlyOnce) {
  SoftAuthenticator key;
  ASSERT_EQ(register_key(key).value(), Refusal());
  // Stored 5 and sent 6 means that each of the six assertions would pass if it came alone.
  // Comparing and saving the counter must therefore be one undivided step: if two threads could
  // both read 5, both would pass. Once the first has saved 6, the other five find 6 not above 6.
  set_stored_count(5);
  key.sign_count = 6;
  std::vector<Json> bodies;
  // Each body has its own challenge, so a used-up challenge cannot be what stops the other five.
  for (int i = 0; i < 6; ++i) bodies.push_back(key.assertion_body(login_options(), origin, 0));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is copied because the loop goes on changing it while the thread runs. What is
    // captured by reference outlives the threads, as they are joined below.
    threads.emplace_back([&, i] {
      // A separate client per thread keeps the per-client failure limit out of the outcome.
      auto outcome = finish_passkey_login(bodies[static_cast<size_t>(i)], rp_id, origin, "c" + std::to_string(i));
      // Counts a pass only if the operation worked and gave no refusal.
      if (outcome && !*outcome) ++passed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(passkeys()[0]["sign_count"], 6);
  EXPECT_EQ(world_.log_count("sign counter went backwards"), 5u);
}
