/*
 * Checks the small functions that turn JSON values, times, sizes and names into page text. at()
 * gives null for what it can't find, and show(), truthy() and num() accept that null, so calls can
 * be chained with no check between them; e() adds escaping on top of show(). The tables hold
 * inputs close to the points where the result changes.
 */
#include "web/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using dash::Json;

TEST(FrontTextTest, ReadersNeverFailOnMissingKeysOrWrongTypes) {
  const Json answer = Json::parse(R"({"s":"0","n":0,"x":1.5,"t":true,"a":[],"o":{},"z":null,"l":[1,"b"]})");
  struct Case {
    const char* key;
    std::string shown;
    bool truthy;
    double number;
  };
  const Case cases[] = {
      {"s", "0", true, 0},    {"n", "0", false, 0},      {"x", "1.5", true, 1.5},
      {"t", "true", true, 0}, {"a", "[]", true, 0},      {"o", "{}", true, 0},
      {"z", "", false, 0},    {"missing", "", false, 0}, {"l", "[1,\"b\"]", true, 0},
  };
  // Truthiness is that of JavaScript: the text "0", [] and {} are true, the number 0 and null are
  // false. num() takes real numbers alone, so "0" and true both give 0.
  for (const auto& c : cases) {
    EXPECT_EQ(dash::show(dash::at(answer, c.key)), c.shown) << c.key;
    EXPECT_EQ(dash::truthy(dash::at(answer, c.key)), c.truthy) << c.key;
    EXPECT_EQ(dash::num(dash::at(answer, c.key)), c.number) << c.key;
  }
  EXPECT_EQ(dash::list(dash::at(answer, "l")).size(), 2u);
  EXPECT_TRUE(dash::list(dash::at(answer, "s")).empty());
  // Keys of something that is not an object read as null too.
  EXPECT_TRUE(dash::at(dash::at(answer, "l"), "k").is_null());
  // The false turns exceptions off in parse(), so bad text yields a discarded value, which at()
  // must accept.
  EXPECT_TRUE(dash::at(Json::parse("nonsense", nullptr, false), "k").is_null());
}

TEST(FrontTextTest, EscapingLeavesNoMarkupAndDoesNotEscapeItsOwnEntities) {
  // The & has to be replaced first, or the & that begins the entity for < would itself be escaped.
  EXPECT_EQ(dash::esc("&<"), "&amp;&lt;");
  // The x in the raw string's delimiter is needed because the text itself contains )", which would
  // end a plain one.
  EXPECT_EQ(dash::esc(R"x(<img src=x onerror="a('b')">)x"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;");
  EXPECT_EQ(dash::e(Json("scene <b>.blend")), "scene &lt;b&gt;.blend");
  EXPECT_EQ(dash::e(Json()), "");
}

TEST(FrontTextTest, DurationsAgesAndSizes) {
  const std::pair<double, std::string> durations[] = {
      {0, "0s"},
      {-5, "0s"},
      {59.4, "59s"},
      {59.6, "1m 0s"},
      {310, "5m 10s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {86400, "24h 0m"},
      {172799, "47h 59m"},
      {172800, "2d 0h"},
      {200000, "2d 7h"},
      {std::numeric_limits<double>::quiet_NaN(), "—"},
      {std::numeric_limits<double>::infinity(), "—"},
  };
  // Seconds are rounded before they are split, so 59.6 becomes 60 and shows as 1m 0s. Hours run up
  // to 48; 200000 s is 2 days and 27200 s, hence 2d 7h.
  for (const auto& [seconds, text] : durations) EXPECT_EQ(dash::dur(seconds), text) << seconds;

  const double now = 1'700'000'000;
  EXPECT_EQ(dash::ago(0, now), "—");
  EXPECT_EQ(dash::ago(now - 44, now), "just now");
  EXPECT_EQ(dash::ago(now - 90, now), "1m ago");
  EXPECT_EQ(dash::ago(now - 310, now), "5m ago");
  EXPECT_EQ(dash::ago(now - 3 * 86400, now), "3d ago");

  const std::pair<double, std::string> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {99.96 * 1024, "100.0 KB"},
      {100 * 1024, "100 KB"},
      {1536.0 * 1024 * 1024, "1.5 GB"},
      {5.0 * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TB"},
      {std::numeric_limits<double>::quiet_NaN(), "—"},
  };
  // From KB on, one decimal is shown below 100 and none from there. That choice is made before
  // rounding, which is why 99.96 shows as 100.0. TB is the last unit, so larger sizes just grow:
  // 5120 TB.
  for (const auto& [count, text] : sizes) EXPECT_EQ(dash::bytes(count), text) << count;
  EXPECT_EQ(dash::hh(7.9), "07:00");
  EXPECT_EQ(dash::hh(23), "23:00");
}

TEST(FrontTextTest, MarkupSnippetsAndBrowserFacts) {
  EXPECT_EQ(dash::ic("ok"), R"(<svg class="i"><use href="#i-ok"/></svg>)");
  EXPECT_EQ(dash::grouped("JBSWY3DPEHPK3PXP"), "JBSW Y3DP EHPK 3PXP");
  EXPECT_EQ(dash::grouped("ABCDEF"), "ABCD EF");
  EXPECT_EQ(dash::grouped(""), "");
  const std::pair<const char*, const char*> agents[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android phone"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120.0", "Chromebook"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0", "Windows PC"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0", "Linux PC"},
      {"curl/8.0", "Passkey"},
  };
  // The order of the checks inside counts: an iPhone also names Mac OS X, and Android also names
  // Linux, so the narrower name must win.
  for (const auto& [agent, name] : agents) EXPECT_EQ(dash::device_name(agent), name) << agent;
  EXPECT_TRUE(dash::on_a_phone(agents[2].first));
  EXPECT_FALSE(dash::on_a_phone(agents[3].first));
  const std::pair<int, const char*> hours[] = {
      {0, "Late night"},      {4, "Late night"},      {5, "Good morning"},  {11, "Good morning"},
      {12, "Good afternoon"}, {16, "Good afternoon"}, {17, "Good evening"}, {23, "Good evening"}};
  for (const auto& [hour, text] : hours) EXPECT_EQ(dash::greeting(hour), text) << hour;
}

}  // namespace
