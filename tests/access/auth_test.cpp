/*
 * Tests the stored API keys and the store file behind them through the functions of access/auth.h.
 * A fixture gives each test its own folder, application state and clock; the tests then write the
 * store file directly, call the functions and read back the file and the log. They keep two kinds
 * of failure apart: an error means the store could not be read or saved, while an empty result
 * means the key was refused. The OAuth calls appear only to show that they report 500 when the
 * store fails.
 */
#include "access/auth.h"

#include <gtest/gtest.h>

#include "runtime/app.h"
#include "support/temp_dir.h"

namespace {

class AuthTest : public ::testing::Test {
 protected:
  // The state must be installed first, because app() and auth_state_path() are used after it. The
  // clock reads now_ at each call, so a test moves time just by changing now_.
  AuthTest() {
    Json config{{"root", temp_.path().string()}, {"limits", Json::object()}};
    install_app_state_for_tests(make_app_state(config, temp_.path()));
    fs::create_directories(app().logs);
    set_auth_clock_for_tests([this] { return now_; });
  }
  // The clock function holds a pointer to this fixture and must not outlive it.
  ~AuthTest() override { set_auth_clock_for_tests(nullptr); }

  // A missing or unreadable file comes back as null, not as a failure of the test.
  Json stored() const { return read_json_file(auth_state_path()).value_or(Json()); }
  // Takes raw text so that tests can also store damaged JSON.
  void write_store(const std::string& text) const {
    fs::create_directories(auth_state_path().parent_path());
    ASSERT_TRUE(write_file_atomic(auth_state_path(), text));
  }
  void write_store_json(const Json& state) const { write_store(state.dump()); }
  std::string log() const { return read_file(app().logs / "server.log").value_or(""); }

  // The outer result tells whether the store could be read, the inner one whether the key was
  // accepted. "<refused>" keeps a refusal apart from an accepted key that has no name.
  std::string bearer_name(const std::string& token) const {
    auto name = check_bearer_key(token);
    EXPECT_TRUE(name) << name.error();
    return name && *name ? **name : "<refused>";
  }

  TempDir temp_;
  double now_ = 1'800'000'000;
};

// The mask drops the set-id and sticky bits, leaving the nine permission bits to compare.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

}  // namespace

TEST_F(AuthTest, MissingStoreLoadsDefaultsAndWritesNothing) {
  auto first = load_auth_state();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["passkeys"], Json::array());
  EXPECT_TRUE((*first)["totp"].is_null());
  EXPECT_TRUE((*first)["totp_pending"].is_null());
  EXPECT_EQ((*first)["sessions"], Json::object());
  EXPECT_EQ((*first)["fails"], Json::array());
  EXPECT_EQ(json_str(*first, "user_id").size(), 22u);
  // Nothing was saved, so the second load makes up another user_id; once a save has stored one, it
  // stays.
  EXPECT_NE(json_str(*load_auth_state(), "user_id"), json_str(*first, "user_id"));
  EXPECT_FALSE(fs::exists(auth_state_path()));
  EXPECT_EQ(has_second_factor().value(), false);
}

TEST_F(AuthTest, SaveKeepsUnknownKeysSortsThemAndProtectsTheFiles) {
  write_store(R"({"zeta": {"b": 1, "a": [2]}, "passkeys": null, "totp_pending": {"secret": "S"}})");
  // Opened up on purpose, so that the 0700 expected below can only come from the save.
  fs::permissions(auth_state_path().parent_path(), fs::perms(0755));
  ASSERT_TRUE(create_api_key("laptop"));
  Json state = stored();
  EXPECT_EQ(state["zeta"], Json::parse(R"({"a": [2], "b": 1})"));
  EXPECT_TRUE(state["passkeys"].is_null());
  std::string text = read_file(auth_state_path()).value();
  // Looks at the text of the file, because parsed JSON would not show in which order the keys were
  // written.
  EXPECT_LT(text.find("\"fails\""), text.find("\"keys\""));
  EXPECT_LT(text.find("\"user_id\""), text.find("\"zeta\""));
  EXPECT_EQ(mode_of(auth_state_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(auth_state_path()), 0600u);
  // The user handle made by the first save stays.
  EXPECT_EQ(json_str(*load_auth_state(), "user_id"), json_str(state, "user_id"));
  EXPECT_EQ(has_second_factor().value(), false);  // a pending set-up is no factor
}

TEST_F(AuthTest, UnreadableStoreFailsEveryOperationAndIsNeverOverwritten) {
  // Valid JSON that is not an object, and JSON cut short. Unlike a missing file, a damaged one
  // must not load as defaults, since the next save would then wipe out what it still holds.
  for (std::string damaged : {"[1,2]", "\"x\"", "{\"keys\": [", ""}) {
    write_store(damaged);
    EXPECT_FALSE(load_auth_state()) << damaged;
    EXPECT_FALSE(create_api_key("x"));
    EXPECT_FALSE(list_api_keys());
    EXPECT_FALSE(revoke_api_key("abcd1234"));
    // Has the right prefix, so the check gets as far as reading the store; a token with another
    // prefix is refused before that.
    EXPECT_FALSE(check_bearer_key("zg_" + std::string(43, 'a')));
    EXPECT_FALSE(has_second_factor());
    EXPECT_EQ(register_oauth_client(Json{{"redirect_uris", {"https://tool.example/cb"}}}).status, 500);
    EXPECT_EQ(oauth_token_endpoint("grant_type=refresh_token&refresh_token=zr_x").status, 500);
    EXPECT_EQ(approve_connector("c_x", "https://tool.example/cb", "", std::string(43, 'a'), 7).status, 500);
    EXPECT_EQ(read_file(auth_state_path()).value(), damaged);
  }
  EXPECT_NE(log().find("cannot read auth: "), std::string::npos);
}

TEST_F(AuthTest, FailedSaveIsReportedAndLogged) {
  // The record gives revoke_api_key something to remove, so that it has to save and meets the
  // failure.
  write_store_json(Json{{"keys", {{{"id", "abcd1234"}}}}});
  fs::create_directories(auth_state_path().string() + ".tmp");  // the temporary file cannot be made
  auto key = create_api_key("x");
  EXPECT_FALSE(key);
  EXPECT_FALSE(revoke_api_key("abcd1234"));
  EXPECT_EQ(register_oauth_client(Json{{"redirect_uris", {"https://tool.example/cb"}}}).status, 500);
  EXPECT_NE(log().find("cannot save auth: "), std::string::npos);
  // A key that was not stored must not be logged as created.
  EXPECT_EQ(log().find("API key created"), std::string::npos);
}

TEST_F(AuthTest, ApiKeysAreStoredAsHashesListedWithoutSecretsAndRevoked) {
  auto key = create_api_key("render laptop!");
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), 46u);
  EXPECT_TRUE(key->starts_with("zg_"));
  // The hash covers the whole key, including "zg_".
  EXPECT_EQ(json_str(stored()["keys"][0], "hash"), sha256_hex(*key));
  EXPECT_TRUE(stored()["keys"][0]["last_used"].is_null());
  EXPECT_EQ(read_file(auth_state_path())->find(*key), std::string::npos);
  EXPECT_EQ(json_str(stored()["keys"][0], "name"), "render laptop");
  EXPECT_EQ(json_str(stored()["keys"][0], "id").size(), 8u);
  // Names are cut to 30 characters, and when no permitted character is left, as with "!!!", the
  // name becomes "AI tool".
  ASSERT_TRUE(create_api_key(std::string(40, 'a')));
  ASSERT_TRUE(create_api_key("!!!"));
  Json listed = list_api_keys().value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(json_str(listed[1], "name"), std::string(30, 'a'));
  EXPECT_EQ(json_str(listed[2], "name"), "AI tool");
  for (const Json& record : listed) EXPECT_FALSE(record.contains("hash"));

  EXPECT_EQ(bearer_name(*key), "render laptop");
  // An unknown id is not an error: the call succeeds with false and logs no revocation.
  EXPECT_EQ(revoke_api_key("00000000").value(), false);
  EXPECT_EQ(log().find("API key revoked"), std::string::npos);
  EXPECT_EQ(revoke_api_key(json_str(listed[0], "id")).value(), true);
  EXPECT_NE(log().find("dashboard: API key revoked"), std::string::npos);
  EXPECT_EQ(bearer_name(*key), "<refused>");
  EXPECT_NE(log().find("dashboard: API key created (render laptop)"), std::string::npos);
  EXPECT_EQ(log().find(*key), std::string::npos);
}

TEST_F(AuthTest, BearerCheckExpiryRulesAndPrefixes) {
  auto token = [](int i) { return "zg_token" + std::to_string(i); };
  // Only a positive number in the past ends a key: 0, -5 and "soon" count as no expiry, and a key
  // that expires exactly now still works. A past grant_expires ends it even with 100 s left on
  // expires.
  struct Case {
    const char* name;
    Json fields;
    bool accepted;
  } cases[] = {
      {"expires now", {{"expires", now_}}, true},
      {"expired a second ago", {{"expires", now_ - 1}}, false},
      {"expires 0", {{"expires", 0}}, true},
      {"negative expires", {{"expires", -5}}, true},
      {"no expiry", Json::object(), true},
      {"grant ended", {{"expires", now_ + 100}, {"grant_expires", now_ - 1}}, false},
      {"expires as text", {{"expires", "soon"}}, true},
  };
  Json keys = Json::array();
  int i = 0;
  for (const Case& c : cases) {
    Json record = c.fields;
    // The token's number is the position of its case, so i starts again at 0 before the checks.
    record["hash"] = sha256_hex(token(i++));
    record["name"] = c.name;
    keys.push_back(record);
  }
  keys.push_back(Json{{"hash", sha256_hex("zg_")}});  // no name, and the shortest key
  write_store_json(Json{{"keys", keys}});
  i = 0;
  for (const Case& c : cases) EXPECT_EQ(bearer_name(token(i++)), c.accepted ? c.name : "<refused>") << c.name;
  EXPECT_EQ(bearer_name("zg_"), "");
  EXPECT_EQ(bearer_name("zg_unknown"), "<refused>");

  // Tokens of the wrong shape are refused without reading the store.
  write_store("not json");
  for (const char* refused : {"", "zg",
                              "zr_"
                              "abc",
                              "Zg_abc"}) {
    auto name = check_bearer_key(refused);
    ASSERT_TRUE(name) << refused;
    EXPECT_FALSE(*name);
  }
  // The bare prefix is enough to pass the shape test, so this one does read the store and gets the
  // error.
  EXPECT_FALSE(check_bearer_key("zg_"));
}

TEST_F(AuthTest, BearerCheckRefreshesLastUsedAtMostOncePerMinute) {
  auto key = create_api_key("ci").value();
  auto last_used = [&] { return stored()["keys"][0]["last_used"]; };
  const double first = now_;
  EXPECT_EQ(bearer_name(key), "ci");
  EXPECT_EQ(last_used(), first);
  now_ += 30;
  EXPECT_EQ(bearer_name(key), "ci");
  EXPECT_EQ(last_used(), first);
  // Now 61 s after the stored time but only 31 s after the last use: the minute counts from the
  // last write, so a key in steady use is still refreshed.
  now_ += 31;
  EXPECT_EQ(bearer_name(key), "ci");
  EXPECT_EQ(last_used(), now_);
}
