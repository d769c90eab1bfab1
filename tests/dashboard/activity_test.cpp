// The activity feed as a table of server-log lines and what the owner reads,
// in a fixed time zone with daylight saving (central European rules), so
// the skipped and the repeated hour are exercised on any machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dashboard/activity.h"
#include "support/dashboard_world.h"
#include "support/files.h"

namespace {

// Sets the process-wide TZ variable for the lifetime of the object and then puts the old value
// back. tzset is called after each change because the C library may otherwise go on using the zone
// it had already loaded.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    // The text is copied before setenv runs, since the pointer from getenv may no longer be valid
    // once the variable changes.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // TZ was not set before, so it is removed again. An empty value would not mean the same as
      // no value.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// In this notation the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time runs from
// the last Sunday of March, at the default 02:00, to the last Sunday of October at 03:00.
constexpr const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
const std::string id = "0123456789abcdef";

TEST(ActivityFeedTest, LinesBecomeItems) {
  // The creator "svc" gets its display name in the feed because it is listed here.
  DashboardWorld world(Json{{"access_allowed_common_names", {"svc"}}});
  FixedZone zone(central_europe);
  struct Case {
    std::string line;
    Json item;  // null: left out
  };
  // 2026-01-15 12:00:00 CET is 11:00:00 UTC.
  const int64_t noon = 1768474800;
  // A creator of two words does not fit the submission form, so that line keeps its wording and
  // only its ending is translated. A trailing carriage return is dropped. An upper-case id, one of
  // 15 digits, or an arrow without a space before it leaves the line out. So do month 13 and 30
  // February, which mktime alone would roll over into a later date.
  const Case cases[] = {
      {"2026-01-15 12:00:00 job " + id + " created by key:render-box: {\"frame_end\":2}",
       {{"t", noon}, {"msg", "job " + id + " submitted by render-box"}}},
      {"2026-01-15 12:00:00 job " + id + " created by dashboard:PC: {\"a\":1}",
       {{"t", noon}, {"msg", "job " + id + " submitted by Dashboard (PC)"}}},
      {"2026-01-15 12:00:00 job " + id + " created by svc: {}", {{"t", noon}, {"msg", "job " + id + " submitted by Codex Cloud"}}},
      {"2026-01-15 12:00:00 job " + id + " -> awaiting_approval",
       {{"t", noon}, {"msg", "job " + id + " \u2192 needs approval"}}},
      {"2026-01-15 12:00:00 job " + id + " -> failed (Blender crashed)",
       {{"t", noon}, {"msg", "job " + id + " \u2192 failed (Blender crashed)"}}},
      {"2026-01-15 12:00:00 job " + id + " created by two words: {\"x\":1} -> awaiting_approval",
       {{"t", noon}, {"msg", "job " + id + " created by two words: {\"x\":1} \u2192 needs approval"}}},
      {"2026-01-15 12:00:00 listening on 127.0.0.1:8931", {{"t", noon}, {"msg", "listening on 127.0.0.1:8931"}}},
      {"2026-01-15 12:00:00 local dashboard on 127.0.0.1:8932\r",
       {{"t", noon}, {"msg", "local dashboard on 127.0.0.1:8932"}}},
      {"2026-01-15 12:00:00 worker stopped by SIGTERM (job " + id + " interrupted)",
       {{"t", noon}, {"msg", "worker stopped by SIGTERM (job " + id + " interrupted)"}}},
      {"2026-01-15 12:00:00 worker stopped by SIGINT", {{"t", noon}, {"msg", "worker stopped by SIGINT"}}},
      {"2026-01-15 12:00:00 job " + id + " taken up again after the restart",
       {{"t", noon}, {"msg", "job " + id + " taken up again after the restart"}}},
      {"2026-01-15 12:00:00 worker paused by PC dashboard", nullptr},
      {"2026-01-15 12:00:00 http \"GET /x\" 404", nullptr},
      {"2026-01-15 12:00:00 settings changed by PC dashboard: {}", nullptr},
      {"2026-01-15 12:00:00 job 0123456789ABCDEF -> done", nullptr},
      {"2026-01-15 12:00:00 job 0123456789abcde -> done", nullptr},
      {"2026-01-15 12:00:00 job " + id + "-> done", nullptr},
      {"2026-13-15 12:00:00 job " + id + " -> done", nullptr},
      {"2026-02-30 12:00:00 job " + id + " -> done", nullptr},
      // Summer time: 12:00 CEST is 10:00 UTC.
      {"2026-07-01 12:00:00 job " + id + " -> done", {{"t", 1782900000}, {"msg", "job " + id + " \u2192 done"}}},
      // 2026-03-29 02:30 does not exist: clocks go from 02:00 to 03:00.
      {"2026-03-29 02:30:00 job " + id + " -> done", nullptr},
      {"2026-03-29 01:59:59 job " + id + " -> done", {{"t", 1774745999}, {"msg", "job " + id + " \u2192 done"}}},
      {"2026-03-29 03:00:00 job " + id + " -> done", {{"t", 1774746000}, {"msg", "job " + id + " \u2192 done"}}},
      // 2026-10-25 02:30 occurs twice (CEST, then CET): the earlier instant, 00:30 UTC.
      {"2026-10-25 02:30:00 job " + id + " -> done", {{"t", 1792888200}, {"msg", "job " + id + " \u2192 done"}}},
  };
  // Each line is parsed alone and the whole array compared, so an extra item fails too. The rows
  // on either side of the spring change differ by one second, 1774745999 and 1774746000, although
  // their clock times are 01:59:59 and 03:00:00.
  for (const auto& c : cases) {
    Json items = activity_feed_from_log(c.line + "\n", 60);
    if (c.item.is_null()) {
      EXPECT_EQ(items, Json::array()) << c.line;
    } else {
      EXPECT_EQ(items, Json::array({c.item})) << c.line;
    }
  }
}

TEST(ActivityFeedTest, NewestSixtyFirstFromTheLogTail) {
  DashboardWorld world;
  FixedZone zone("UTC0");
  std::string log;
  // Each second gets one line that is shown and one that is left out, 150 lines in all. The limit
  // must count items: 60 lines would give only 30 of them.
  for (int i = 0; i < 75; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01 00:%02d:%02d", i / 60, i % 60);
    log += std::string(stamp) + " job " + id + " -> queued\n";
    log += std::string(stamp) + " http \"GET /\" 404\n";
  }
  Json items = activity_feed_from_log(log, 60);
  ASSERT_EQ(items.size(), 60u);
  // The newest item is i = 74, stamped 00:01:14, and the sixtieth is 74 - 59 = 15. The zone is
  // UTC, so these seconds add directly to midnight, 1767225600.
  EXPECT_EQ(items[0]["t"], 1767225600 + 74);
  EXPECT_EQ(items[59]["t"], 1767225600 + 15);
  // A fragment at the start of the tail shows only when it still matches.
  EXPECT_EQ(activity_feed_from_log("01 00:00:00 job " + id + " -> done\n", 60), Json::array());

  // Through the state route: the server log's last 300,000 bytes.
  std::string old_line = "2026-01-01 00:00:00 job " + id + " -> done\n";
  // The filler alone is as long as the tail that is read, so the first line falls outside it. The
  // tail then begins among the x characters, which carry no time stamp and give no item. Reading
  // the whole log would add a second item.
  std::string filler(300'000, 'x');
  write_bytes(app().logs / "server.log", old_line + filler + "\n" + "2026-01-01 00:00:01 listening on 127.0.0.1:1\n");
  Json activity = parse_body(world.local("GET", "/api/state"))["activity"];
  EXPECT_EQ(activity, Json::array({{{"t", 1767225601}, {"msg", "listening on 127.0.0.1:1"}}}));
}

}  // namespace
