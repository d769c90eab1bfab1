// The settings form: the worker's own schema drawn into its groups, the
// numbers offered for each setting, their labels, and the changes read back.
#include "web/settings_view.h"

#include <gtest/gtest.h>

#include "jobs/prefs.h"
#include "support/temp_dir.h"

namespace {

using panels::Json;

// Moves on by one character after a match, so overlapping matches count too.
size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

class SettingsViewTest : public ::testing::Test {
 protected:
  // The order matters: the log directory is made while `state` still owns the object, then the
  // state is handed over by move, and only then are the settings loaded, by a call that gets no
  // state passed and so relies on the installed one.
  void SetUp() override {
    Json config = {{"root", temp_.path().string()}, {"devices", {"CUDA", "CPU"}}};
    auto state = make_app_state(config, temp_.path());
    fs::create_directories(state->logs);
    install_app_state_for_tests(std::move(state));
    load_settings_at_startup();
  }
  TempDir temp_;
};

TEST_F(SettingsViewTest, EveryWorkerSettingIsDrawnOnceInItsGroupInOrder) {
  Json schema = settings_schema();
  Json values = settings_values();
  std::string form = panels::settings_form(schema, values, values);
  for (const Json& spec : schema) {
    std::string key = spec["key"].get<std::string>();
    // The closing quote is part of the search, so a key that is the start of a longer key is not
    // counted twice.
    EXPECT_EQ(count(form, "data-k=\"" + key + "\""), 1u) << key;
  }
  size_t jobs = form.find(">Jobs<"), guards = form.find(">Time &amp; size guards<"),
         gpu = form.find(">GPU schedule<"), login = form.find(">Login<");
  // find() gives npos, the largest size_t, for a missing heading. For the first three that breaks
  // the comparison with the next one, but a missing Login would pass as the greatest, so it is
  // checked on its own.
  ASSERT_NE(login, std::string::npos);
  EXPECT_LT(jobs, guards);
  EXPECT_LT(guards, gpu);
  EXPECT_LT(gpu, login);
  EXPECT_GT(form.find("data-k=\"session_days\""), login);
  // Switches carry their state and label; choices their labels; the help line is escaped text.
  EXPECT_NE(form.find("<div class=\"sfield sbool\"><div><b>Approve every job</b>"), std::string::npos);
  EXPECT_NE(form.find("class=\"tog on\" data-k=\"notify_finished\" data-t=\"bool\""), std::string::npos);
  EXPECT_NE(form.find("<option value=\"CUDA\" selected>NVIDIA GPU (CUDA)</option><option value=\"CPU\">CPU (slow)"),
            std::string::npos);
  EXPECT_NE(form.find("<option value=\"below_normal\" selected>Below normal (recommended)</option>"), std::string::npos);
  EXPECT_EQ(form.find("<script"), std::string::npos);
}

TEST_F(SettingsViewTest, NumberOptionsKeepOffPresetValuesAndStayWithinBounds) {
  Json spec = {{"key", "max_frames_per_job"}, {"type", "int"}, {"unit", "frames"},
               {"min", 10},                   {"max", 1000},   {"default", 250}};
  // A saved 7 is below the minimum; a shown 7 as well: neither is offered.
  EXPECT_EQ(panels::int_options(spec, 7, 7), (std::vector<long long>{10, 24, 50, 100, 250, 500, 1000}));
  spec.erase("min");
  spec.erase("max");
  // Without bounds the values 7 and 333 join the presets at their sorted places, so a number
  // outside the presets does not vanish from the list.
  auto options = panels::int_options(spec, 7, 333);
  EXPECT_EQ(options, (std::vector<long long>{1, 7, 10, 24, 50, 100, 250, 333, 500, 1000, 2000}));

  Json schema = Json::array({spec});
  std::string form = panels::settings_form(schema, {{"max_frames_per_job", 7}}, {{"max_frames_per_job", 333}});
  // The second argument decides which option is selected; the 333 of the third is offered but not
  // selected.
  EXPECT_NE(form.find("<option value=\"7\" selected>7 frames</option>"), std::string::npos);
  EXPECT_NE(form.find("<option value=\"250\">250 frames · default</option>"), std::string::npos);
  EXPECT_EQ(count(form, " selected"), 1u);
  // A key the schema lacks is left out, and a group without keys is not drawn.
  EXPECT_EQ(form.find("Login"), std::string::npos);
}

TEST_F(SettingsViewTest, NumberLabelsFollowTheKindOfSetting) {
  constexpr long long MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    Json spec;
    long long value;
    const char* label;
  };
  const Json bytes = {{"key", "max_upload_bytes"}, {"type", "bytes"}, {"unit", ""}};
  const Json width = {{"key", "res_max_x"}, {"type", "int"}, {"unit", "px"}};
  const Json height = {{"key", "res_max_y"}, {"type", "int"}, {"unit", "px"}};
  // The label depends on the key as well as the unit: 1080 has a name as a height but none as a
  // width, and h is a clock time for window_start_hour but a length of time for job_wall_hours. A
  // value of 1 drops the plural, and bytes show a decimal only when it is needed, 1.5 GB but 2 GB.
  const Case cases[] = {
      {bytes, 2 * GiB, "2 GB"},
      {bytes, GiB + GiB / 2, "1.5 GB"},
      {bytes, GiB, "1 GB"},
      {bytes, 512 * MiB, "512 MB"},
      {width, 1920, "1920 px (Full HD)"},
      {width, 1080, "1080 px"},
      {width, 4096, "4096 px"},
      {height, 1080, "1080 px (Full HD)"},
      {height, 4320, "4320 px (8K)"},
      {{{"key", "window_start_hour"}, {"type", "int"}, {"unit", "h"}}, 9, "09:00"},
      {{{"key", "max_frames_per_job"}, {"type", "int"}, {"unit", "frames"}}, 1, "1 frame"},
      {{{"key", "max_pending_jobs"}, {"type", "int"}, {"unit", "jobs"}}, 15, "15 jobs"},
      {{{"key", "job_wall_hours"}, {"type", "int"}, {"unit", "h"}}, 6, "6 hours"},
      {{{"key", "retention_days"}, {"type", "int"}, {"unit", "days"}}, 1, "1 day"},
      {{{"key", "samples_max"}, {"type", "int"}, {"unit", "spp"}}, 2048, "2048 samples"},
      {{{"key", "frame_timeout_min"}, {"type", "int"}, {"unit", "min"}}, 20, "20 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(panels::int_label(c.spec, c.value), c.label) << c.spec << " " << c.value;
}

TEST_F(SettingsViewTest, ChangesHoldOnlyWhatDiffersFromTheSavedValues) {
  Json saved = {{"max_frames_per_job", 250.0}, {"samples_max", 2048}, {"notify_finished", true},
                {"require_approval", true},    {"priority", "idle"}};
  // Each control gives its key, kind, switch state and text; the bool rows are read from the
  // state, the others from the text.
  std::vector<panels::FormControl> controls = {
      {"max_frames_per_job", "int", false, "250"},  // the same number, read from text
      {"samples_max", "int", false, "4096"},
      {"notify_finished", "bool", true, ""},
      {"require_approval", "bool", false, ""},
      {"priority", "choice", false, "normal"},
      {"retention_days", "int", false, "x7"},  // unreadable: 0, and no saved value to match
  };
  // 250 and 250.0 count as equal, so the setting is left out; comparing the text would report a
  // change nobody made. A key without a saved value is reported whatever was read.
  Json changes = panels::settings_changes(controls, saved);
  EXPECT_EQ(changes, (Json{{"samples_max", 4096}, {"require_approval", false}, {"priority", "normal"},
                           {"retention_days", 0}}));
  EXPECT_TRUE(panels::turns_approval_off(changes));
  EXPECT_FALSE(panels::turns_approval_off({{"require_approval", true}}));
  EXPECT_EQ(panels::save_label(0), "Saved");
  EXPECT_EQ(panels::save_label(1), "Save 1 change");
  EXPECT_EQ(panels::save_label(4), "Save 4 changes");

  Json schema = settings_schema();
  Json defaults = panels::default_values(schema);
  EXPECT_EQ(defaults.size(), schema.size());
  // The index is a position in the worker's schema, so putting a setting ahead of max_upload_bytes
  // means changing it here.
  EXPECT_EQ(defaults["max_upload_bytes"], schema[6]["default"]);
}

}  // namespace
