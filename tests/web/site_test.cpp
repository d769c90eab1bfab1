/*
 * Checks the relay site's rules for names, pairing codes, links and push messages. The parts build
 * on each other: typed_name() reduces what was typed to a name, name_ok() and code_ok() set the
 * limits, and the pairing link and the recent list hold to them. Input that does not fit gives an
 * empty or default result.
 */
#include "web/site.h"

#include <gtest/gtest.h>

namespace {

using site::Json;

TEST(RelaySiteRulesTest, NamesAndPairingCodesFollowTheirRules) {
  // A name has 3 to 24 lowercase letters, digits or hyphens and does not begin with a hyphen; the
  // longest here is exactly 24, and one more letter is refused below.
  for (const char* name : {"abc", "0pc", "my-render-pc", "a--", "abcdefghijklmnopqrstuvwx"}) {
    EXPECT_TRUE(site::name_ok(name)) << name;
  }
  for (const char* name : {"", "ab", "-pc", "My-pc", "pc_1", "pc.1", "abcdefghijklmnopqrstuvwxy", "p c"}) {
    EXPECT_FALSE(site::name_ok(name)) << name;
  }
  EXPECT_TRUE(site::code_ok("abcdefghijKLMNOP-_09"));
  EXPECT_TRUE(site::code_ok(std::string(80, 'a')));
  EXPECT_FALSE(site::code_ok("abcdefghijKLMNOP-_0"));  // 19
  EXPECT_FALSE(site::code_ok(std::string(81, 'a')));
  // This one has the shortest allowed length, 20, so the = alone rules it out.
  EXPECT_FALSE(site::code_ok("abcdefghijKLMNOP-_0="));
}

TEST(RelaySiteRulesTest, TypedAddressesComeDownToTheName) {
  struct Case {
    const char* typed;
    const char* name;
  };
  const Case cases[] = {
      {"  Studio-PC \n", "studio-pc"},
      {"https://relay.example/studio/", "studio"},
      {"HTTP://Relay.Example/studio#queue", "studio"},
      {"relay.example/studio?x=1", "studio"},
      {"studio/dashboard", "studio"},
      {"other.example/studio", "other.example"},
      {"https://", ""},
  };
  // The relay's own host is dropped from the front, but a foreign host stays as the name, and its
  // dot then fails name_ok().
  for (const auto& c : cases) EXPECT_EQ(site::typed_name(c.typed, "relay.example"), c.name) << c.typed;
}

TEST(RelaySiteRulesTest, RecentListKeepsFourNewestValidNames) {
  EXPECT_TRUE(site::read_recent("not json").empty());
  EXPECT_TRUE(site::read_recent(R"({"a":1})").empty());
  EXPECT_EQ(site::read_recent(R"(["good", "-bad", 7, "ok-2", "x"])"), (std::vector<std::string>{"good", "ok-2"}));

  std::vector<std::string> names;
  // remember() returns the new list. The second pc2 moves to the front, giving pc2, pc4, pc3, pc1,
  // and pc5 then pushes pc1 out.
  for (const char* name : {"pc1", "pc2", "pc3", "pc4", "pc2", "pc5"}) names = site::remember(names, name);
  EXPECT_EQ(names, (std::vector<std::string>{"pc5", "pc2", "pc4", "pc3"}));
  names = site::forget(names, "pc4");
  EXPECT_EQ(site::read_recent(site::recent_text(names)), (std::vector<std::string>{"pc5", "pc2", "pc3"}));
}

TEST(RelaySiteRulesTest, PairingLinkPartsAndAndroidIntent) {
  auto link = site::pair_link("/app/pair/studio", "#abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(link.name, "studio");
  EXPECT_EQ(link.code, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(link.ok());
  EXPECT_FALSE(site::pair_link("/app/pair/studio", "#abcdefghij").ok());
  EXPECT_FALSE(site::pair_link("/app/pair", "#abcdefghijklmnopqrstuvwxyz").ok());
  EXPECT_EQ(site::pair_link("/app/pair/studio/more", "").name, "studio");
  EXPECT_EQ(site::android_intent(link, "com.example.app", "https://relay.example:8443"),
            "intent://pair/studio?t=abcdefghijklmnopqrstuvwxyz#Intent;scheme=zuvagpu;package=com.example.app;"
            "S.browser_fallback_url=https%3A%2F%2Frelay.example%3A8443%2Fdownload;end");
  // The text is encoded byte by byte, so é, two bytes in UTF-8, gives two escapes.
  EXPECT_EQ(site::uri_component("a b~*'()!é"), "a%20b~*'()!%C3%A9");
}

TEST(PushNoteTest, MessageFieldsBecomeTheNotification) {
  struct Case {
    const char* data;
    const char* title;
    const char* body;
    const char* hash;
    const char* tag;
  };
  const Case cases[] = {
      {R"({"title":"Render finished","body":"a.blend","url":"#history","tag":"job-1"})", "Render finished",
       "a.blend", "#history", "job-1"},
      {R"({"title":"","url":"#History"})", "Velmor", "", "#queue", ""},
      {R"({"url":"https://relay.example/pc/#history"})", "Velmor", "", "#queue", ""},
      {R"({"url":"#"})", "Velmor", "", "#queue", ""},
      {R"({"url":"#his-tory","body":5})", "Velmor", "", "#queue", ""},
      {"null", "Velmor", "", "#queue", ""},
  };
  // A url is taken only as # with lowercase letters behind it; the other forms here, a full
  // address included, become #queue. A body that is not text is dropped, not converted.
  for (const auto& c : cases) {
    auto note = site::push_note(Json::parse(c.data));
    EXPECT_EQ(note.title, c.title) << c.data;
    EXPECT_EQ(note.body, c.body) << c.data;
    EXPECT_EQ(note.hash, c.hash) << c.data;
    EXPECT_EQ(note.tag, c.tag) << c.data;
  }
  EXPECT_EQ(site::click_target("https://relay.example/pc/", ""), "https://relay.example/pc/#queue");
  EXPECT_EQ(site::click_target("https://relay.example/pc/", "#history"), "https://relay.example/pc/#history");
}

}  // namespace
