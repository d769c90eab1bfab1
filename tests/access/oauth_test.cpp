/*
 * Takes the connector sign-in through its whole life: a tool registers, the user approves or
 * refuses, the tool trades the one-time code for tokens and later refreshes them. Each step needs
 * what the one before it handed out: client id, code, refresh token. The fixture keeps the state
 * in a temporary directory and replaces the clock, so expiry is tested by moving a number. Tests
 * check both the answers and what was written to the state file and the log.
 */
#include <gtest/gtest.h>

#include "access/auth.h"
#include "runtime/app.h"
#include "support/temp_dir.h"

namespace {

// Registered by the helper and used as the default everywhere. Adding a single "/" makes a
// different address, which several tests rely on.
const std::string callback = "https://tool.example/callback";

class OAuthTest : public ::testing::Test {
 protected:
  // The application state must be installed before app() is used for the log directory. The clock
  // function holds a pointer to this fixture and reads now_ at each call, so a test only has to
  // change that field.
  OAuthTest() {
    Json config{{"root", temp_.path().string()}, {"limits", Json::object()}};
    install_app_state_for_tests(make_app_state(config, temp_.path()));
    fs::create_directories(app().logs);
    set_auth_clock_for_tests([this] { return now_; });
  }
  // Takes the clock away before the fixture is gone; otherwise later calls would read a destroyed
  // member.
  ~OAuthTest() override { set_auth_clock_for_tests(nullptr); }

  std::string register_client(const std::string& name = "Claude (web)") {
    OAuthAnswer answer = register_oauth_client(Json{{"client_name", name}, {"redirect_uris", {callback}}});
    EXPECT_EQ(answer.status, 201);
    return json_str(answer.body, "client_id");
  }

  // Approves and gives the authorization code from the redirect address.
  std::string approve(const std::string& client_id, const std::string& verifier, int days = 30) {
    // The challenge is the base64url form of the verifier's SHA-256, as PKCE's S256 method asks.
    // exchange() later sends the verifier itself, which the server hashes and compares.
    OAuthAnswer answer =
        approve_connector(client_id, callback, "st", base64url_encode(sha256_bytes(verifier)), days);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    std::string redirect = json_str(answer.body, "redirect");
    // Skips the five characters of "code=" and stops at the "&" that the state "st" brings.
    // Without an "&" the length would be huge and substr would run to the end.
    size_t start = redirect.find("code=") + 5;
    return redirect.substr(start, redirect.find('&', start) - start);
  }

  OAuthAnswer exchange(const std::string& client_id, const std::string& code, const std::string& verifier,
                       const std::string& redirect_uri = callback) {
    // Only the redirect address is encoded, because its ":" and "/" are not plain characters; the
    // codes and verifiers used here can stand in a form body as they are.
    return oauth_token_endpoint("grant_type=authorization_code&client_id=" + client_id + "&code=" + code +
                                "&code_verifier=" + verifier +
                                "&redirect_uri=" + percent_encode_value(redirect_uri));
  }

  OAuthAnswer refresh(const std::string& client_id, const std::string& refresh_token) {
    return oauth_token_endpoint("grant_type=refresh_token&client_id=" + client_id +
                                "&refresh_token=" + refresh_token);
  }

  // Gives the label of the key, or nothing for a key that is refused. A failure of the check
  // itself throws, so it cannot be mistaken for a refusal.
  std::optional<std::string> bearer(const std::string& token) { return check_bearer_key(token).value(); }
  // Reads the file anew at each call, so tests see what was saved and not a copy in memory. A
  // missing or unreadable file gives a null value.
  Json stored() const { return read_json_file(auth_state_path()).value_or(Json()); }

  TempDir temp_;
  // Stands still unless a test moves it, so expiry times can be compared exactly.
  double now_ = 1'800'000'000;
};

std::string description(const OAuthAnswer& answer) { return json_str(answer.body, "error_description"); }

}  // namespace

TEST_F(OAuthTest, RegistrationChecksRedirectAddressesAndNames) {
  struct Case {
    Json redirect_uris;
    bool accepted;
  } cases[] = {
      {{"http://localhost:3000/cb"}, true},
      {{"http://127.0.0.1/cb"}, true},
      {{"http://[::1]:8080"}, true},
      {{"http://localhost"}, true},
      {{"https://a.b/"}, true},
      {{"https://ab"}, true},                         // 10 bytes
      {{"https://a"}, false},                         // 9 bytes
      {{"https://" + std::string(392, 'a')}, false},  // 400 bytes
      {{"http://localhost.evil.example/cb"}, false},
      {{"http://localhostx/cb"}, false},
      {{"http://tool.example/cb"}, false},
      {{"https://tool.example/a b"}, false},
      {{"https://tool.example/#frag"}, false},
      {{"https://tool.example/\xc3\xa9"}, false},
      {Json::array(), false},
      {"https://tool.example/cb", false},
      {{1, "https://tool.example/cb"}, true},
      {{"https://a.example/1", "https://a.example/2", "https://a.example/3", "https://a.example/4",
        "https://a.example/5", "https://a.example/6"},
       false},
  };
  for (const Case& c : cases) {
    OAuthAnswer answer = register_oauth_client(Json{{"redirect_uris", c.redirect_uris}});
    EXPECT_EQ(answer.status, c.accepted ? 201 : 400) << c.redirect_uris.dump();
    if (!c.accepted) {
      // Every refusal gives this same answer, whatever was wrong with the addresses.
      EXPECT_EQ(answer.body, Json::parse(R"({"error": "invalid_client_metadata",
                                "error_description": "redirect_uris must be https addresses"})"));
    }
  }
  EXPECT_EQ(register_oauth_client(Json{{"redirect_uris", {"https://" + std::string(391, 'a')}}}).status,
            201);  // 399 bytes
  // A missing list is refused just like an empty one.
  EXPECT_EQ(register_oauth_client(Json::object()).status, 400);

  OAuthAnswer named =
      register_oauth_client(Json{{"client_name", "Tool (beta)!"}, {"redirect_uris", {callback}}});
  // The "!" is dropped from the name while letters, space and parentheses stay. The id differs on
  // each run, so it is copied from the answer here and only its length is checked below.
  EXPECT_EQ(named.body, (Json{{"client_id", json_str(named.body, "client_id")},
                              {"client_name", "Tool (beta)"},
                              {"redirect_uris", {callback}},
                              {"token_endpoint_auth_method", "none"},
                              {"grant_types", {"authorization_code", "refresh_token"}},
                              {"response_types", {"code"}}}));
  EXPECT_EQ(json_str(named.body, "client_id").size(), 24u);
  // A name that is too long is cut to 60 characters, not refused.
  EXPECT_EQ(json_str(register_oauth_client(
                         Json{{"client_name", std::string(70, 'n')}, {"redirect_uris", {callback}}})
                         .body,
                     "client_name"),
            std::string(60, 'n'));
  EXPECT_EQ(json_str(register_oauth_client(Json{{"redirect_uris", {callback}}}).body, "client_name"),
            "AI tool");
  EXPECT_NE(read_file(app().logs / "server.log")->find("connector: Tool (beta) registered"),
            std::string::npos);
}

// 1 + 1 + 99 registrations make 101, one over the limit. The list runs from oldest to newest, so
// the first client goes and the second moves to the front.
TEST_F(OAuthTest, OnlyTheNewestHundredClientsAreKept) {
  std::string oldest = register_client("first");
  std::string second = register_client("second");
  for (int i = 0; i < 99; ++i) register_client();
  Json clients = stored()["oauth_clients"];
  ASSERT_EQ(clients.size(), 100u);
  EXPECT_EQ(json_str(clients[0], "id"), second);
  EXPECT_EQ(connector_consent_info(oldest, callback).status, 404);
}

TEST_F(OAuthTest, ConsentPreviewApprovalAndRefusal) {
  std::string client = register_client();
  OAuthAnswer info = connector_consent_info(client, callback);
  EXPECT_EQ(info.body, (Json{{"client_name", "Claude (web)"}, {"redirect_host", "tool.example"}}));
  // Redirect addresses are compared as whole strings, so one added slash makes the link invalid.
  EXPECT_EQ(
      connector_consent_info(client, callback + "/").body,
      (Json{{"error", "This sign-in link is not valid or has expired. Start again from the AI tool."}}));

  // A SHA-256 hash is 32 bytes, which gives 43 base64url characters without padding. The cases
  // below depend on that length.
  const std::string challenge = base64url_encode(sha256_bytes("verifier"));
  // The number of days is checked first: 14 days with an unknown client still reports the days.
  // The bad challenges are 42 characters, 44 characters, and twice 43 characters with "=" or "+",
  // which are not in the unpadded base64url alphabet. All other refusals share one text, so the
  // answer does not tell which part was wrong.
  struct Case {
    std::string client, redirect, challenge;
    int days;
    std::string error;
  } refusals[] = {
      {client, callback, challenge, 14, "choose 7 or 30 days"},
      {"c_unknown", callback, challenge, 14, "choose 7 or 30 days"},
      {client, callback, challenge.substr(1), 7, "this sign-in link is not valid"},
      {client, callback, challenge + "A", 7, "this sign-in link is not valid"},
      {client, callback, challenge.substr(1) + "=", 7, "this sign-in link is not valid"},
      {client, callback, challenge.substr(1) + "+", 7, "this sign-in link is not valid"},
      {"c_unknown", callback, challenge, 7, "this sign-in link is not valid"},
      {client, callback + "/", challenge, 7, "this sign-in link is not valid"},
  };
  for (const Case& c : refusals) {
    OAuthAnswer answer = approve_connector(c.client, c.redirect, "", c.challenge, c.days);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(json_str(answer.body, "error"), c.error);
  }
  // No refused approval may leave a code behind.
  EXPECT_FALSE(stored().contains("oauth_codes"));

  // An empty state is left out of the redirect, so the address ends with the code: 6 characters
  // for "?code=" and 43 for the code.
  OAuthAnswer plain = approve_connector(client, callback, "", challenge, 7);
  std::string redirect = json_str(plain.body, "redirect");
  EXPECT_TRUE(redirect.starts_with(callback + "?code=")) << redirect;
  EXPECT_EQ(redirect.size(), callback.size() + 6 + 43);
  EXPECT_TRUE(json_str(approve_connector(client, callback, "a b&c", challenge, 30).body, "redirect")
                  .ends_with("&state=a%20b%26c"));
  // A refusal by the user also returns to the tool, which learns of it through the error field. An
  // unknown client gets a plain 400, because its address was never registered.
  EXPECT_EQ(json_str(deny_connector(client, callback, "").body, "redirect"),
            callback + "?error=access_denied");
  EXPECT_EQ(deny_connector("c_unknown", callback, "").status, 400);
  // An address that already has a query is continued with "&", and empty values are skipped. With
  // nothing left to add, the "?" is still appended.
  EXPECT_EQ(redirect_with_query("https://x.example/cb?a=1", {{"code", "k"}, {"state", ""}}),
            "https://x.example/cb?a=1&code=k");
  EXPECT_EQ(redirect_with_query("https://x.example/cb", {{"state", ""}}), "https://x.example/cb?");
  EXPECT_NE(read_file(app().logs / "server.log")->find("connector: Claude (web) approved for 30 days"),
            std::string::npos);

  // Expired codes of every client are pruned by the next approval.
  std::string other = register_client("other");
  // The two approvals above each stored a code. After 121 seconds both are expired, so only the
  // new one remains.
  now_ += 121;
  approve(other, "v");
  EXPECT_EQ(stored()["oauth_codes"].size(), 1u);
}

// The shown host is everything between "//" and the first "/" or "?". Port and user part stay in,
// so the user sees the address as it was registered.
TEST_F(OAuthTest, RedirectHostOfUnusualAddresses) {
  for (auto [address, host] : {std::pair{"http://localhost:3000/cb", "localhost:3000"},
                               std::pair{"https://user@tool.example?x=1", "user@tool.example"}}) {
    OAuthAnswer registered = register_oauth_client(Json{{"redirect_uris", {address}}});
    ASSERT_EQ(registered.status, 201) << address;
    EXPECT_EQ(json_str(connector_consent_info(json_str(registered.body, "client_id"), address).body,
                       "redirect_host"),
              host);
  }
}

// Each refusal must use up its code, so a wrong guess cannot be followed by a second one.
TEST_F(OAuthTest, CodeExchangeWithPkceIsOneTimeAndChecked) {
  std::string client = register_client();
  struct Case {
    const char* name;
    // A function, because the code it needs is only issued inside the loop.
    std::function<OAuthAnswer(const std::string& code)> exchange;
    double age;
    std::string description;
  } cases[] = {
      {"wrong verifier", [&](const std::string& code) { return exchange(client, code, "other"); }, 0,
       "code does not match"},
      {"empty verifier", [&](const std::string& code) { return exchange(client, code, ""); }, 0,
       "code does not match"},
      {"another client", [&](const std::string& code) { return exchange("c_other", code, "verifier"); }, 0,
       "code does not match"},
      {"another redirect",
       [&](const std::string& code) { return exchange(client, code, "verifier", callback + "/"); }, 0,
       "code does not match"},
      {"121 seconds old", [&](const std::string& code) { return exchange(client, code, "verifier"); }, 121,
       "code does not match"},
  };
  for (const Case& c : cases) {
    std::string code = approve(client, "verifier");
    // The clock is moved between approval and exchange, so the age belongs to this code. It never
    // moves back, but each round starts with a fresh code.
    now_ += c.age;
    OAuthAnswer refused = c.exchange(code);
    EXPECT_EQ(refused.status, 400) << c.name;
    EXPECT_EQ(description(refused), c.description) << c.name;
    // A refused code is used up: the right verifier no longer helps.
    EXPECT_EQ(description(exchange(client, code, "verifier")), "unknown or used code") << c.name;
  }

  // A code that never existed gets the same text as a used one.
  EXPECT_EQ(description(exchange(client, "never-issued", "verifier")), "unknown or used code");
  std::string code = approve(client, "verifier");
  OAuthAnswer tokens = exchange(client, code, "verifier");
  ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  // The access token lasts one day although the grant runs for 30; the refresh token bridges the
  // rest.
  EXPECT_EQ(tokens.body["expires_in"], 86400);
  EXPECT_EQ(tokens.body["scope"], "render");
  EXPECT_TRUE(json_str(tokens.body, "refresh_token").starts_with("zr_"));
  EXPECT_EQ(bearer(json_str(tokens.body, "access_token")), "Claude (web) (sign-in)");
  EXPECT_EQ(description(exchange(client, code, "verifier")), "unknown or used code");

  // The grant type is compared with case and is judged before the other fields, which are all
  // absent here.
  OAuthAnswer wrong_type = oauth_token_endpoint("grant_type=Refresh_Token");
  EXPECT_EQ(wrong_type.body, Json::parse(R"({"error": "unsupported_grant_type",
                                 "error_description": "use authorization_code or refresh_token"})"));

  // The client record left the list; the stored code cannot be exchanged.
  std::string gone = register_client("gone");
  std::string gone_code = approve(gone, "verifier");
  // A hundred newer clients push this one out. The clock has not moved, so the code is still fresh
  // and the missing client alone causes the refusal.
  for (int i = 0; i < 100; ++i) register_client();
  OAuthAnswer unknown = exchange(gone, gone_code, "verifier");
  EXPECT_EQ(unknown.body["error"], "invalid_client");
  EXPECT_EQ(description(unknown), "unknown client");
}

// Follows one grant of seven days from the first tokens past its end. A refresh replaces both
// tokens, but the end set at approval stays where it was.
TEST_F(OAuthTest, RefreshRotatesTokensAndNeverExtendsTheGrant) {
  std::string client = register_client();
  OAuthAnswer first = exchange(client, approve(client, "v", 7), "v");
  ASSERT_EQ(first.status, 200);
  const double grant_expires = now_ + 7 * 86'400;
  std::string access = json_str(first.body, "access_token");
  std::string refresh_token = json_str(first.body, "refresh_token");

  EXPECT_EQ(description(refresh("c_other", refresh_token)), "unknown refresh token");
  // Swaps only the three-character prefix; the rest of the token is right and it is still unknown.
  // Unlike a refused code, a refused refresh uses nothing up, as the successful one below shows.
  EXPECT_EQ(description(refresh(client, "zg_" + refresh_token.substr(3))), "unknown refresh token");

  // The client record may leave the list; its grant can still be refreshed.
  for (int i = 0; i < 100; ++i) register_client();
  // 7200.5 seconds of the grant remain, less than a day, so the new access token gets what is
  // left, cut to 7200.
  now_ = grant_expires - 7200.5;
  OAuthAnswer second = refresh(client, refresh_token);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(second.body["expires_in"], 7200);
  // The refresh rewrites the same entry, so the list of keys still holds one afterwards.
  Json grant = stored()["keys"][0];
  EXPECT_EQ(grant["expires"], grant_expires);
  EXPECT_EQ(grant["grant_expires"], grant_expires);
  EXPECT_FALSE(bearer(access));
  EXPECT_EQ(description(refresh(client, refresh_token)), "unknown refresh token");
  EXPECT_EQ(bearer(json_str(second.body, "access_token")), "Claude (web) (sign-in)");
  EXPECT_EQ(list_api_keys()->size(), 1u);

  // The token is the current one and is recognised, so the message says that the sign-in has ended
  // and not that the token is unknown.
  now_ = grant_expires + 1;
  EXPECT_EQ(description(refresh(client, json_str(second.body, "refresh_token"))),
            "the sign-in has ended; sign in again");
  EXPECT_FALSE(bearer(json_str(second.body, "access_token")));
  EXPECT_EQ(list_api_keys()->size(), 0u);
  EXPECT_EQ(stored()["keys"].size(), 1u);  // ended grants stay in the file

  // No secret handed out reaches the log.
  std::string log = read_file(app().logs / "server.log").value_or("");
  for (const std::string& secret : {access, refresh_token, json_str(second.body, "access_token")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}
