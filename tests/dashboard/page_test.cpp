/*
 * Checks the dashboard page as it is built in memory, without a server: the page template with its
 * values filled in, the embedded assets and the script that loads the module. The tests read the
 * settings back the way a browser would, by cutting the meta tag's attribute out of the HTML,
 * undoing the escapes and parsing the JSON, so an escaping mistake shows up as a different value.
 * The remaining tests look for fixed texts and element ids in the template and the loader, which
 * the front end relies on.
 */
#include "dashboard/page.h"

#include <gtest/gtest.h>

#include <set>

#include "base/embedded.h"

namespace {

// std::get throws when the body is not held as text, so a response with another kind of body fails
// the test here.
std::string body_of(const HttpResponse& response) { return std::get<std::string>(response.body); }

// Names are compared with their exact case and the first match wins. An absent header reads as "",
// the same as an empty one.
std::string header_of(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

// The content attribute of the zuva meta tag, as written (still escaped).
std::string meta_content(const std::string& page) {
  const std::string opening = "<meta name=\"zuva\" content=\"";
  size_t start = page.find(opening);
  EXPECT_NE(start, std::string::npos);
  // EXPECT_NE records the failure but does not leave the function, and an ASSERT cannot be used
  // where a value is returned. Without this return the size would be added to npos.
  if (start == std::string::npos) return "";
  start += opening.size();
  // The first "> ends the attribute, because a quote within the content is written as an entity.
  return page.substr(start, page.find("\">", start) - start);
}

// The ampersand must come last. The page writes a literal &quot; as &amp;quot;, which has to come
// back as &quot;; undoing &amp; first would make it a bare quote.
std::string attribute_unescaped(std::string text) {
  for (auto [entity, plain] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&amp;", "&"}}) {
    // The search goes on one character after the replaced one, so the result of a replacement is
    // not unescaped again: &amp;amp; becomes &amp; and stays so.
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

TEST(PageTest, EachMountCarriesItsMetaEscapedForTheAttribute) {
  struct Case {
    PageMount mount;
    std::string base;
    // Without a token the JSON holds null under "csrf"; the key itself is still there.
    std::optional<std::string> csrf;
    Json expected;
    std::string assets;
  };
  const Case cases[] = {
      {PageMount::local,
       "/api",
       "tok-1",
       {{"base", "/api"}, {"csrf", "tok-1"}, {"mode", "local"}},
       "/assets/"},
      {PageMount::remote,
       "/dashboard/api",
       std::nullopt,
       {{"base", "/dashboard/api"}, {"csrf", nullptr}, {"mode", "remote"}},
       "/dashboard/assets/"},
  };
  for (const auto& c : cases) {
    HttpResponse response = dashboard_page(c.mount, c.base, c.csrf);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_of(response, "Content-Type"), "text/html; charset=utf-8");
    std::string page = body_of(response);
    std::string content = meta_content(page);
    // The JSON is full of quotes, so at least one entity must show. An unescaped quote would end
    // the attribute early.
    EXPECT_NE(content.find("&quot;"), std::string::npos);
    EXPECT_EQ(Json::parse(attribute_unescaped(content)), c.expected) << c.base;
    EXPECT_EQ(page.find("__"), std::string::npos) << "a placeholder is left";
    EXPECT_NE(page.find("<script src=\"" + c.assets + "app.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("url(\"" + c.assets + "geist.ttf\")"), std::string::npos);
  }
}

// The token tries to close the attribute and open a script, and it ends in a ready-made &amp; that
// must survive as those five characters and not shrink to a bare ampersand.
TEST(PageTest, MetaTextCannotLeaveItsAttribute) {
  const Json meta = page_meta(PageMount::local, "/a&b", "x\"><script>alert(1)</script>&amp;");
  std::string page =
      fill_page("<meta content=\"__ZUVA_META__\">__ASSETS__|__ASSETS__\n__MANIFEST__\n", meta, "/p");
  // 15 is the length of the template's text up to and including the opening quote. If a quote had
  // got through unescaped, the cut would come too early and the parse below would not give the
  // same JSON.
  std::string content = page.substr(15, page.find("\">") - 15);
  EXPECT_EQ(content.find('"'), std::string::npos);
  EXPECT_EQ(content.find('<'), std::string::npos);
  EXPECT_EQ(Json::parse(attribute_unescaped(content)), meta);
  // Both asset placeholders are replaced, not just the first, and the manifest one leaves nothing
  // between the two line ends.
  EXPECT_TRUE(page.ends_with("\">/p|/p\n\n")) << page;
}

TEST(PageTest, FiveAssetsAnswerTheirTypesAndNothingElseIsOne) {
  const std::pair<std::string, std::string> assets[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.wasm", "application/wasm"},
      {"geist.ttf", "font/ttf"},
      {"geist-mono.ttf", "font/ttf"},
      {"icon-192.png", "image/png"},
  };
  for (const auto& [name, type] : assets) {
    auto response = dashboard_asset(name);
    ASSERT_TRUE(response) << name;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(header_of(*response, "Content-Type"), type) << name;
    EXPECT_EQ(body_of(*response), *embedded_file(name)) << name;
  }
  // The length is given because the text begins with a zero byte; as a plain C string it would be
  // empty, and every body starts with that. The same holds for the font below.
  EXPECT_TRUE(body_of(*dashboard_asset("app.wasm")).starts_with(std::string("\0asm", 4)));
  EXPECT_TRUE(body_of(*dashboard_asset("icon-192.png")).starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(body_of(*dashboard_asset("geist.ttf")).starts_with(std::string("\0\1\0\0", 4)));
  // Names are matched whole and with their case, so neither a path that leads back to app.js nor
  // its name in capitals finds it.
  for (const char* name : {"dashboard.html", "app.wasm.map", "", "../app.js", "APP.JS", "render_job.py"}) {
    EXPECT_FALSE(dashboard_asset(name)) << name;
  }
}

// The page's policy allows no evaluated code: the module must be built without it.
TEST(PageTest, LoaderNeedsNoEvaluatedCodeAndStartsOnlyInADocument) {
  std::string loader(*embedded_file("app.js"));
  EXPECT_EQ(loader.find("new Function"), std::string::npos);
  EXPECT_EQ(loader.find("eval("), std::string::npos);
  EXPECT_NE(loader.find("var velmor_web"), std::string::npos);
  EXPECT_NE(loader.find("typeof document !== 'undefined'"), std::string::npos);
}

// The front end finds its parts by these ids; a missing one fails silently in
// the browser, so the template is checked here.
TEST(PageTest, TemplateHoldsEveryElementTheFrontEndUsesOnce) {
  std::string page = body_of(dashboard_page(PageMount::local, "/api", "t"));
  const char* ids[] = {"brandsub", "nav",        "nq",      "nh",       "swl",     "sws",       "tog",
                       "hostl",    "mpill",      "tog2",    "greet",    "pill",    "upd",       "overview",
                       "s-worker", "s-worker-s", "s-gpu",   "s-gpu-s",  "s-vram",  "s-q",       "s-q-s",
                       "s-fr",     "s-fr-s",     "local",   "now",      "live",    "lstat",     "mgrid",
                       "gdet",     "cpuname",    "cores",   "gapph",    "gapps",   "drv",       "queue",
                       "q-eb",     "upcard",     "upfile",  "upframes", "upres",   "upsamples", "upgo",
                       "upmsg",    "qlist",      "history", "filters",  "q",       "hlist",     "activity",
                       "feed",     "system",     "lim",     "connect",  "conn",    "settings",  "setform",
                       "seterr",   "setreset",   "setsave", "security", "secwrap", "tabbar",    "nq2",
                       "dw",       "scrim",      "dhd",     "dbd",      "toast",   "modal",     "mbox",
                       "lock",     "lk-title",   "lk-sub",  "lk-body",  "lk-err"};
  std::set<std::string> seen;
  // The space before id keeps attributes such as data-id out of the search. It is also counted in
  // the 5 characters skipped to reach the value.
  for (size_t at = page.find(" id=\""); at != std::string::npos; at = page.find(" id=\"", at + 1)) {
    size_t start = at + 5;
    std::string id = page.substr(start, page.find('"', start) - start);
    EXPECT_TRUE(seen.insert(id).second) << "id twice: " << id;
  }
  // The template may hold more ids than the list; only a listed one that is missing fails.
  for (const char* id : ids) EXPECT_TRUE(seen.contains(id)) << id;
  for (const char* icon : {"home", "queue",  "hist",   "act",  "gpu",  "disk", "ok",   "x",   "stop",
                           "film", "cog",    "search", "eye",  "lock", "bolt", "face", "key", "phone",
                           "plus", "shield", "pulse",  "link", "dl",   "bell", "logo"}) {
    EXPECT_TRUE(seen.contains(std::string("i-") + icon)) << icon;
  }
  // The script is the body's last element: the loader starts the module when it runs.
  EXPECT_TRUE(page.ends_with("<script src=\"/assets/app.js\"></script>\n</body>\n</html>\n"));
}

}  // namespace
