// Owner settings: normalisation rules, applying a change, loading at start-up
// and the render window.
#include "jobs/prefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_dir.h"

namespace {

// The state is not built automatically: each test calls start with the configuration it needs, and
// may write a settings file before load_settings_at_startup reads it.
class PrefsTest : public ::testing::Test {
 protected:
  // Entries in extra_config replace whole top-level keys, so passing "limits" would drop both
  // values set here.
  void start(const Json& extra_config = Json::object()) {
    Json config = {{"root", temp_.path().string()}, {"limits", {{"frame_min", 1}, {"max_pending_jobs", 9}}}};
    for (const auto& [key, value] : extra_config.items()) config[key] = value;
    auto state = make_app_state(config, temp_.path());
    fs::create_directories(state->logs);
    install_app_state_for_tests(std::move(state));
  }
  // The path is spelled out from the root instead of being read from the app state, so the tests
  // also pin down where the file lives.
  fs::path settings_file() const { return temp_.path() / "data" / "settings.json"; }
  std::string log() const { return read_file(temp_.path() / "data" / "logs" / "server.log").value_or(""); }
  TempDir temp_;
};

TEST_F(PrefsTest, ChangesAreNormalisedOrRefusedWhole) {
  start();
  load_settings_at_startup();
  struct Case {
    Json changes;
    // An empty list means that the change was accepted.
    std::vector<std::string> errors;
    const char* key;
    // The value expected under key after the call; for a refused change it is the one from before.
    Json stored;
  };
  // Text is trimmed, including the no-break space, and must then be a whole number: "8.5" is
  // refused, while the number 6.9 is cut to 6. Switches go by emptiness and not by meaning, so
  // "no" is true, and 0, "" and empty containers are false. In the "zeta" case samples_max is
  // valid on its own but stays at 2048, because one bad key refuses the whole change.
  const Case cases[] = {
      {{{"max_pending_jobs", "8"}}, {}, "max_pending_jobs", 8},
      {{{"max_pending_jobs", "\u00a0 8\t"}}, {}, "max_pending_jobs", 8},
      {{{"max_pending_jobs", "+7"}}, {}, "max_pending_jobs", 7},
      {{{"max_pending_jobs", 6.9}}, {}, "max_pending_jobs", 6},
      {{{"max_pending_jobs", true}}, {}, "max_pending_jobs", 1},
      {{{"max_pending_jobs", "8.5"}}, {"max_pending_jobs: invalid"}, "max_pending_jobs", 1},
      {{{"max_pending_jobs", ""}}, {"max_pending_jobs: invalid"}, "max_pending_jobs", 1},
      {{{"max_pending_jobs", nullptr}}, {"max_pending_jobs: invalid"}, "max_pending_jobs", 1},
      {{{"max_pending_jobs", "99999999999999999999"}}, {"max_pending_jobs: invalid"}, "max_pending_jobs", 1},
      {{{"max_pending_jobs", 25}}, {"max_pending_jobs: must be 1..20"}, "max_pending_jobs", 1},
      {{{"window_enabled", "no"}}, {}, "window_enabled", true},
      {{{"window_enabled", 0}}, {}, "window_enabled", false},
      {{{"window_enabled", Json::array()}}, {}, "window_enabled", false},
      {{{"window_enabled", ""}}, {}, "window_enabled", false},
      {{{"window_enabled", Json::object()}}, {}, "window_enabled", false},
      {{{"priority", "Idle"}},
       {R"(priority: must be one of ["below_normal", "normal", "idle"])"},
       "priority",
       "below_normal"},
      {{{"priority", "idle"}}, {}, "priority", "idle"},
      {{{"zeta", 1}, {"alpha", 2}, {"samples_max", 3}},
       {R"(unknown settings: ["alpha", "zeta"])"},
       "samples_max",
       2048},
      {{{"samples_max", -5}, {"res_max_x", 1}},
       {"res_max_x: must be 64..7680", "samples_max: must be 1..8192"},
       "samples_max",
       2048},
      {Json::array(), {"bad body"}, "samples_max", 2048},
  };
  for (const auto& c : cases) {
    // Each case starts from the smallest pending limit, so "nothing changed" shows.
    ASSERT_TRUE(apply_settings(
                    {{"max_pending_jobs", 1}, {"window_enabled", false}, {"priority", "below_normal"}}, "t")
                    .empty());
    // Errors are compared in order. They are sorted by key, so res_max_x comes before samples_max
    // although it was given second.
    EXPECT_EQ(apply_settings(c.changes, "owner"), c.errors) << c.changes.dump();
    EXPECT_EQ(settings_values()[c.key], c.stored) << c.changes.dump();
  }
  EXPECT_EQ(limit_value("max_pending_jobs"), 1);
  ASSERT_TRUE(
      apply_settings({{"max_pending_jobs", 12}, {"require_approval", false}}, "dashboard:me").empty());
  // The second argument to apply_settings names who made the change and reappears in the log line
  // checked below.
  EXPECT_EQ(limit_value("max_pending_jobs"), 12);  // at once, through the limits
  EXPECT_FALSE(app().require_local_approval);
  EXPECT_EQ(read_json_file(settings_file()).value()["max_pending_jobs"], 12);
  EXPECT_NE(log().find("settings changed by dashboard:me: max_pending_jobs=12, require_approval=false"),
            std::string::npos);

  std::string before = log();
  // The file is removed so that its return proves a write, which an unchanged file could not show.
  fs::remove(settings_file());
  EXPECT_TRUE(apply_settings(Json::object(), "owner").empty());
  EXPECT_EQ(log(), before);                  // nothing changed, nothing logged
  EXPECT_TRUE(fs::exists(settings_file()));  // but written again
  EXPECT_EQ(limit_value("frame_min"), 1);    // limits outside the settings stay
}

TEST_F(PrefsTest, StartUpLayersDefaultsConfigAndTheSettingsFile) {
  // The device list starts with a number, which is skipped, so "CUDA" counts as the first device.
  start({{"require_local_approval", false}, {"devices", {5, "CUDA", "CPU"}}});
  // One value above its range, one device that is not configured and one unknown key: each is
  // handled on its own, and the file is not rejected as a whole.
  ASSERT_TRUE(
      write_json_atomic(settings_file(), {{"retention_days", 500}, {"render_device", "HIP"}, {"x", 1}}));
  load_settings_at_startup();
  Json values = settings_values();
  // The file names just two known settings; the rest come from the configuration and the defaults.
  EXPECT_EQ(values.size(), 22u);
  // The 500 in the file is brought down to 60 here, whereas apply_settings refuses a number out of
  // range.
  EXPECT_EQ(values["retention_days"], 60);
  EXPECT_EQ(values["render_device"], "CUDA");  // the first device of the configuration
  EXPECT_EQ(values["max_pending_jobs"], 9);    // from the config limits
  EXPECT_EQ(values["require_approval"], false);
  EXPECT_EQ(values["chunk_bytes"], 8388608);
  EXPECT_FALSE(values.contains("x"));
  EXPECT_EQ(limit_value("retention_days"), 60);
  EXPECT_EQ(read_json_file(settings_file()).value()["retention_days"], 500);  // present: not rewritten
}

TEST_F(PrefsTest, WithoutDevicesTheOnlyRenderDeviceIsOptix) {
  start();
  // The file asks for a device that the configuration does not list, so it cannot be chosen.
  ASSERT_TRUE(write_json_atomic(settings_file(), {{"render_device", "CUDA"}}));
  load_settings_at_startup();
  EXPECT_EQ(settings_values()["render_device"], "OPTIX");
  // Row 21 is the last of the 22, and its choices follow the configured devices instead of being
  // fixed.
  EXPECT_EQ(settings_schema()[21]["choices"], Json{"OPTIX"});
}

TEST_F(PrefsTest, SettingsFileIsWrittenOnlyWhenAbsent) {
  start();
  // Valid JSON, but not an object: it supplies no settings and still counts as present, so it is
  // not overwritten.
  ASSERT_TRUE(write_file_atomic(settings_file(), "[1, 2]"));
  load_settings_at_startup();
  EXPECT_EQ(read_file(settings_file()), "[1, 2]");
  EXPECT_EQ(settings_values()["max_pending_jobs"], 9);
  fs::remove(settings_file());
  load_settings_at_startup();
  // With no file, the complete set of values in force is written, not just those that differ from
  // the defaults.
  EXPECT_EQ(read_json_file(settings_file()).value(), settings_values());
}

TEST_F(PrefsTest, SchemaListsTheRowsInOrder) {
  start();
  // The schema needs the app state but no loaded settings, so load_settings_at_startup is not
  // called.
  Json schema = settings_schema();
  ASSERT_EQ(schema.size(), 22u);
  EXPECT_EQ(schema[0], (Json{{"key", "notify_finished"},
                             {"type", "bool"},
                             {"min", 0},
                             {"max", 1},
                             {"default", true},
                             {"label", "Notify when renders finish"},
                             {"unit", ""},
                             {"help", "Approval requests are always notified."},
                             {"choices", nullptr}}));
  EXPECT_EQ(schema[6]["type"], "bytes");
  // This is more than 32 bits can hold, so bounds have to be kept as 64-bit integers.
  EXPECT_EQ(schema[12]["min"], 10737418240ULL);
  EXPECT_EQ(schema[19]["choices"], (Json{"below_normal", "normal", "idle"}));
  EXPECT_EQ(schema[19]["default"], "below_normal");
}

TEST_F(PrefsTest, RenderWindowByTheLocalHour) {
  // The window goes by the local hour. Fixing the zone to UTC, with tzset to make it take effect,
  // gives the same hours on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  start();
  load_settings_at_startup();
  // Subtracting the remainder of 28800 gives midnight UTC, 1799971200. For example, 23:30 adds
  // 82800 + 1800 seconds.
  auto at = [](int hour, int minute) {
    return 1'800'000'000.0 - 1'800'000'000 % 86400 + hour * 3600 + minute * 60;
  };
  struct Case {
    bool enabled;
    int start, end, hour, minute;
    bool open;
  };
  // The start hour is inside and the end hour is not: for 22 to 6, 5:59 is open and 6:00 is
  // closed. A start later than the end runs past midnight, equal hours mean the whole day, and a
  // disabled window is open at 3:00 although 9 to 10 would exclude it.
  const Case cases[] = {
      {true, 22, 6, 23, 30, true},  {true, 22, 6, 5, 59, true}, {true, 22, 6, 6, 0, false},
      {true, 22, 6, 21, 59, false}, {true, 9, 22, 9, 0, true},  {true, 9, 22, 22, 0, false},
      {true, 8, 8, 3, 0, true},     {false, 9, 10, 3, 0, true},
  };
  for (const auto& c : cases) {
    // Setting the hours through apply_settings shows that a change reaches the window check
    // without a restart.
    ASSERT_TRUE(
        apply_settings(
            {{"window_enabled", c.enabled}, {"window_start_hour", c.start}, {"window_end_hour", c.end}}, "t")
            .empty());
    EXPECT_EQ(in_render_window_at(at(c.hour, c.minute)), c.open)
        << c.start << "-" << c.end << " at " << c.hour;
  }
}

}  // namespace
