// The connections page and the consent dialog as markup.
#include "web/connect_view.h"

#include <gtest/gtest.h>

namespace {

using panels::Json;
using panels::PushHere;

// The search is for exact text, so the expected pieces below also fix the order of attributes and
// the spacing.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Builds a view with no push subscriptions. The two time functions only put a prefix before the
// raw value, so an expected text such as "when:10" or "ago:50" proves both which formatter the
// page used and which field it passed.
panels::ConnectView view_of(Json connect) {
  panels::ConnectView view;
  view.connect = std::move(connect);
  view.push = {{"subs", Json::array()}};
  view.when = [](const Json& time) { return "when:" + dash::show(time); };
  view.ago = [](const Json& time) { return "ago:" + dash::show(time); };
  return view;
}

// The address has a path, which tells apart the texts that extend the whole address, such as the
// one ending in /mcp, from the links that keep only its origin.
const Json relayed = {{"url", "https://relay.example/pcs/studio"}, {"name", "studio"}, {"connected", true}};

TEST(ConnectViewTest, WithoutARelayThePageIsOneCard) {
  // A null relay must count as no relay: the page then has neither the pairing element nor the
  // snippets.
  std::string page = panels::connect_page(view_of({{"relay", nullptr}, {"keys", Json::array()}}));
  EXPECT_TRUE(has(page, "This PC has no public address yet. Run <code>velmor setup</code> to get one."));
  EXPECT_FALSE(has(page, "id=\"pair\""));
  EXPECT_FALSE(has(page, "YOUR_API_KEY"));
}

// The same view is drawn twice, first without and then with new_key, so the key alone accounts for
// the change. The record has no "keys" entry, which the page must accept.
TEST(ConnectViewTest, SnippetsCarryThePlaceholderUntilAKeyIsMadeAndTheKeyShowsOnce) {
  auto view = view_of({{"relay", relayed}});
  std::string before = panels::connect_page(view);
  EXPECT_TRUE(has(before,
                  "<pre id=\"s-claude\">claude mcp add --transport http velmor https://relay.example/pcs/studio/mcp "
                  "--header &quot;Authorization: Bearer YOUR_API_KEY&quot;</pre>"));
  EXPECT_TRUE(has(before, "Replace YOUR_API_KEY with a key from above."));
  EXPECT_FALSE(has(before, "id=\"nk\""));

  // The key holds characters that HTML would read as markup, so it must be escaped both in its own
  // box and inside the snippets.
  view.new_key = "k<&>1";
  std::string after = panels::connect_page(view);
  EXPECT_FALSE(has(after, "YOUR_API_KEY"));
  EXPECT_TRUE(has(after, "<pre id=\"nk\" class=\"newkey\">k&lt;&amp;&gt;1</pre>"));
  EXPECT_TRUE(has(after, "data-copy=\"nk\""));
  EXPECT_TRUE(has(after, "<pre id=\"s-any\">curl -H &quot;Authorization: Bearer k&lt;&amp;&gt;1&quot; "
                         "https://relay.example/pcs/studio/v1/status</pre>"));
  // This snippet names an environment variable instead of carrying the key, so the new key does
  // not appear in it.
  EXPECT_TRUE(has(after, "<pre id=\"s-codex\">[mcp_servers.velmor]\nurl = &quot;https://relay.example/pcs/studio/mcp"
                         "&quot;\nbearer_token_env_var = &quot;ZUVA_KEY&quot;</pre>"));
  EXPECT_TRUE(has(after, "Your new key is filled in below."));
}

// The kind of a record picks its words: "key" gives the day it was made and Revoke, "oauth" gives
// the end of the grant and Sign out. Phones come from the separate "apps" list.
TEST(ConnectViewTest, KeysSignInsAndPhonesAreListedAsEscapedRows) {
  auto view = view_of({{"relay", relayed},
                       {"invite", "INV-1"},
                       {"keys",
                        {{{"id", "k1"}, {"name", "<b>Codex</b>"}, {"kind", "key"}, {"created", 10}, {"last_used", nullptr}},
                         {{"id", "o1\""}, {"name", "Claude"}, {"kind", "oauth"}, {"grant_expires", 99}, {"last_used", 50}}}},
                       {"apps", {{{"id", "a1"}, {"name", "Pixel"}, {"created", 1}, {"last_seen", 2}}}}});
  std::string page = panels::connect_page(view);
  // A null last_used reads "not used yet" and is not passed to the time function.
  EXPECT_TRUE(has(page, "<b>&lt;b&gt;Codex&lt;/b&gt;</b><small>Made when:10 · not used yet</small></div>"
                        "<button type=\"button\" class=\"btn sm dan\" data-kr=\"k1\">Revoke</button>"));
  // The id ends in a quotation mark, which would close the data-kr attribute early if it were not
  // escaped.
  EXPECT_TRUE(has(page, "<small>Signed in until when:99 · used ago:50</small></div>"
                        "<button type=\"button\" class=\"btn sm dan\" data-kr=\"o1&quot;\">Sign out</button>"));
  EXPECT_TRUE(has(page, "<small>Paired when:1 · seen ago:2</small></div><button type=\"button\" class=\"btn sm dan\" "
                        "data-ar=\"a1\">Remove</button>"));
  // The sign-in sits in its own card, before the keys card.
  EXPECT_LT(page.find("Sign out"), page.find("API keys"));
  // find gives npos, the largest value, for absent text. The row checks above have already found
  // Revoke, so this compares two real positions.
  EXPECT_GT(page.find("Revoke"), page.find("API keys"));
  EXPECT_FALSE(has(page, "Nothing signed in yet."));
  // Links keep only the relay's scheme and host; the invite waits hidden for "Show".
  EXPECT_TRUE(has(page, "href=\"https://relay.example/download/VelmorSetup.exe\""));
  EXPECT_TRUE(has(page, "href=\"https://relay.example/download\" target=\"_blank\" rel=\"noopener\""));
  EXPECT_TRUE(has(page, "<pre id=\"inv\" hidden></pre>"));
  // The invite must be absent from the whole markup, since a hidden element would still carry it
  // in the page source.
  EXPECT_FALSE(has(page, "INV-1"));
  // The port belongs to the origin and stays; path and query go. An address without a path comes
  // back whole.
  EXPECT_EQ(panels::origin_of("http://127.0.0.1:9/x/y?z"), "http://127.0.0.1:9");
  EXPECT_EQ(panels::origin_of("https://relay.example"), "https://relay.example");
}

TEST(ConnectViewTest, NotificationsOfferTheFirstActionThatFitsThisBrowser) {
  struct Case {
    bool possible, relayed;
    const char* agent;
    int touch;
    PushHere expected;
  };
  // The order of the cases shows what wins: a browser that can do it is never asked about its
  // agent, and a page not opened through the relay is told so before the Apple hint. An iPad may
  // call itself a Macintosh, so the touch points decide: 5 gives the hint, 0 gives unsupported.
  const Case cases[] = {
      {true, true, "iPhone", 5, PushHere::possible},
      {false, false, "iPhone", 5, PushHere::not_relayed},
      {false, true, "Mozilla/5.0 (iPad; CPU OS 17_0)", 5, PushHere::ios_hint},
      {false, true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 5, PushHere::ios_hint},
      {false, true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0, PushHere::unsupported},
      {false, true, "Mozilla/5.0 (X11; Linux x86_64)", 0, PushHere::unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panels::push_here(c.possible, c.relayed, c.agent, c.touch), c.expected) << c.agent << c.touch;
  }

  // Each outcome is put into the view by hand, so this part tests the page's wording apart from
  // the choice made by push_here.
  auto view = view_of({{"relay", relayed}});
  const std::pair<PushHere, const char*> actions[] = {
      {PushHere::possible, "id=\"pon\""},
      {PushHere::not_relayed, "Open <b>https://relay.example/pcs/studio</b> on the phone or browser"},
      {PushHere::ios_hint, "tap Share, then <b>Add to Home Screen</b>"},
      {PushHere::unsupported, "This browser cannot show notifications. Use Chrome, Edge, Firefox or the Android app."},
  };
  for (const auto& [here, text] : actions) {
    view.push_here = here;
    EXPECT_TRUE(has(panels::connect_page(view), text)) << text;
  }

  // This browser's endpoint ends with one record's tail: that row is marked and a test is offered.
  view.push = {{"subs",
                {{{"id", "p1"}, {"name", "Chrome"}, {"created", 3}, {"endpoint_tail", "zzz"}},
                 {{"id", "p2"}, {"name", "Edge"}, {"created", 4}, {"endpoint_tail", "abc"}}}}};
  // The address ends in "abc", the tail of p2, so Edge is this device and Chrome, with "zzz",
  // stays an ordinary row.
  view.endpoint = "https://fcm.googleapis.com/fcm/send/xyzabc";
  view.push_here = PushHere::possible;
  std::string page = panels::connect_page(view);
  EXPECT_TRUE(has(page, "Get told when a job needs your approval. On for this device."));
  EXPECT_TRUE(has(page, "<b>Edge · this device</b>"));
  EXPECT_TRUE(has(page, "<b>Chrome</b><small>On since when:3</small>"));
  EXPECT_TRUE(has(page, "id=\"ptest\""));
  // Once this browser has a record, the button that turns notifications on must give way to the
  // test button, although push_here is still possible.
  EXPECT_FALSE(has(page, "id=\"pon\""));
  EXPECT_EQ(panels::this_device(view.push["subs"], ""), "");
  EXPECT_EQ(panels::this_device(Json::array({{{"id", "p"}, {"endpoint_tail", ""}}}), "https://x"), "");
}

TEST(ConnectViewTest, DialogsEscapeWhatTheWorkerAndTheToolSent) {
  std::string consent = panels::consent_dialog("<img src=x>", "evil.example\"");
  EXPECT_TRUE(has(consent, "Sign in &lt;img src=x&gt;?</h3>"));
  EXPECT_TRUE(has(consent, "It returns to <b>evil.example&quot;</b>. Only continue"));
  for (const char* id : {"oa7", "oa30", "odeny"}) EXPECT_TRUE(has(consent, std::string("id=\"") + id + "\""));
  EXPECT_TRUE(has(panels::consent_problem("a<b"), "Sign-in link</h3><div class=\"hint\">a&lt;b</div>"));
  // The fragment after # holds a character that needs escaping, and the second argument appears in
  // the text as minutes.
  std::string pair = panels::pair_dialog("https://r.example/app/pair/pc#c<1", 15);
  EXPECT_TRUE(has(pair, "within 15 minutes. Works once."));
  EXPECT_TRUE(has(pair, "<code id=\"plink\">https://r.example/app/pair/pc#c&lt;1</code>"));
  // The box for the code is empty in the markup; the link itself stands only in the element
  // checked above.
  EXPECT_TRUE(has(pair, "<div class=\"qr\" id=\"pqr\"></div>"));
}

}  // namespace
