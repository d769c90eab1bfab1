// The job store, state changes and control files, on real folders.
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include "relay/push.h"
#include "runtime/app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own temporary folder and an app state rooted in it, so jobs and log lines
// from one test cannot reach another. The jobs folder is not made here; a test that needs it goes
// through put or creates the path itself.
class JobStoreTest : public ::testing::Test {
 protected:
  // Members are initialised before the constructor body runs, so temp_ already has a path here.
  // The logs folder is made before the move, because state no longer holds the app state
  // afterwards.
  JobStoreTest() {
    auto state = make_app_state({{"root", temp_.path().string()}, {"limits", Json::object()}}, temp_.path());
    fs::create_directories(state->logs);
    install_app_state_for_tests(std::move(state));
  }
  // The text is written as given, not through a JSON type, so tests can store broken or non-object
  // files. The folder name decides which job it is; the "id" inside may differ.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(app().jobs / name);
    write_bytes(app().jobs / name / "job.json", text);
  }
  // A log that does not exist yet reads as an empty string, so a search in it simply finds
  // nothing.
  std::string log() const { return read_file(app().logs / "server.log").value_or(""); }
  TempDir temp_;
};

TEST_F(JobStoreTest, ListingKeepsOnlyReadableJobsOldestFirst) {
  EXPECT_TRUE(all_jobs().empty());  // no jobs folder yet
  put("00000000000000b2", R"({"id": "b2", "created": 20})");
  put("00000000000000a1", R"({"id": "a1", "created": 10.5})");
  // This job has no creation time and the next has text instead of a number. Both stay in the list
  // and sort ahead of 10.5 and 20.
  put("00000000000000c3", R"({"id": "c3"})");
  put("00000000000000d4", R"({"id": "d4", "created": "early"})");
  // Job ids are 16 lowercase hex digits. These names have capitals, 15 characters, 17 characters
  // and a plain word; each holds a valid object, so the name alone keeps them out.
  for (const char* name : {"00000000000000AA", "00000000000000a", "00000000000000aaa", "notes"})
    put(name, "{}");
  // These three have valid names but no JSON object inside: an array, a null and text that does
  // not parse.
  put("00000000000000e5", "[]");
  put("00000000000000e6", "null");
  put("00000000000000e7", "{broken");
  std::vector<std::string> ids;
  for (const Json& job : all_jobs()) ids.push_back(json_str(job, "id"));
  ASSERT_EQ(ids.size(), 4u);
  // The first two ids belong to the jobs without a usable time. Their order between themselves is
  // left open, so just the last two are compared.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()), (std::vector<std::string>{"a1", "b2"}));
  // An existing file that holds an array gives the same empty result as a job with no folder.
  EXPECT_FALSE(load_job("00000000000000e5"));
  EXPECT_FALSE(load_job("0000000000000099"));
}

TEST_F(JobStoreTest, FramesFilesAndSizes) {
  fs::path frames = job_dir("00000000000000f1") / "frames";
  fs::create_directories(frames);
  // The names are written out of order to show that the result is sorted. The prefix and the
  // extension are case-sensitive, and nothing is required between "f_" and ".png".
  for (const char* name : {"f_000002.png", "f_000001.png", "f_.png", "F_000003.png", "f_000004.PNG",
                           "_tmp_000005.png", "f_000006.png.bak"}) {
    write_bytes(frames / name, "1234");
  }
  EXPECT_EQ(frame_files("00000000000000f1"),
            (std::vector<std::string>{"f_.png", "f_000001.png", "f_000002.png"}));
  EXPECT_TRUE(frame_files("00000000000000f2").empty());

  fs::create_directories(frames / "sub");
  write_bytes(frames / "sub" / "x", std::string(100, 'x'));
  fs::path big = temp_.path() / "big";
  fs::create_directories(big);
  write_bytes(big / "y", std::string(5000, 'y'));
  fs::create_directory_symlink(big, frames / "link");
  // Seven files of 4 bytes make 28, and the one in the subfolder adds 100, so the total is 128.
  EXPECT_EQ(dir_size(frames), 7 * 4 + 100u);  // the link's target is not counted
  EXPECT_EQ(dir_size(temp_.path() / "missing"), 0u);

  // The name that does not exist comes first, to show that it does not stop the removal of the
  // next one. Names are relative to the job's folder.
  remove_job_files("00000000000000f1", {"nothing", "frames/f_.png"});
  EXPECT_FALSE(fs::exists(frames / "f_.png"));
  EXPECT_FALSE(is_terminal_state("Done"));
  EXPECT_FALSE(is_terminal_state(""));
  EXPECT_TRUE(is_terminal_state("cancelled"));
}

TEST_F(JobStoreTest, StateChangeSavesAndLogs) {
  put("00000000000000a1", "{}");
  // The old error and the extra field are there to show what a change replaces and what it leaves
  // alone.
  Json job = {{"id", "00000000000000a1"}, {"state", "rendering"}, {"error", "old"}, {"extra", 1}};
  // The third argument is merged into the job, and a non-empty error is also put in brackets on
  // the log line.
  set_job_state(job, "failed", {{"error", "Blender crashed"}, {"finished", 5}});
  // An empty error clears the earlier one, so this log line must end right after the state.
  set_job_state(job, "queued", {{"error", ""}});
  // With null there are no fields to merge, and the state and its update time are all that change.
  set_job_state(job, "validating", nullptr);
  Json saved = load_job("00000000000000a1").value();
  // The caller's object is changed along with the file, so both must agree on every field, the
  // update time included.
  EXPECT_EQ(saved, job);
  EXPECT_EQ(saved["state"], "validating");
  EXPECT_EQ(saved["extra"], 1);
  EXPECT_EQ(saved["finished"], 5);
  EXPECT_TRUE(saved["updated"].is_number());
  // The length of this copy also serves as a mark: the later searches start at text.size() and so
  // see new lines only.
  std::string text = log();
  EXPECT_NE(text.find(" job 00000000000000a1 -> failed (Blender crashed)\n"), std::string::npos);
  EXPECT_NE(text.find(" job 00000000000000a1 -> queued\n"), std::string::npos);
  EXPECT_NE(text.find(" job 00000000000000a1 -> validating\n"), std::string::npos);

  Json not_an_object = Json::array();
  // A value that is not an object is left exactly as it was, not turned into one.
  set_job_state(not_an_object, "done", nullptr);
  EXPECT_EQ(not_an_object, Json::array());

  Json orphan = {{"id", "00000000000000b2"}};  // no folder: the save fails
  EXPECT_FALSE(set_job_state_saved(orphan, "validating", nullptr));
  EXPECT_EQ(log().find("-> validating", text.size()), std::string::npos);
  EXPECT_NE(log().find("cannot save job 00000000000000b2: "), std::string::npos);
  // Nor does the plain form announce a change that is not on the disk.
  set_job_state(orphan, "done", nullptr);
  EXPECT_EQ(log().find("-> done", text.size()), std::string::npos);
}

TEST_F(JobStoreTest, LinksAreNeitherFramesNorCounted) {
  fs::path frames = job_dir("00000000000000f3") / "frames";
  fs::create_directories(frames);
  write_bytes(frames / "f_000001.png", "1234");
  write_bytes(temp_.path() / "secret", std::string(5000, 's'));
  // One link leads to a real file of 5000 bytes and the next to nothing. Both have proper frame
  // names, so being a link is what excludes them.
  fs::create_symlink(temp_.path() / "secret", frames / "f_000002.png");
  fs::create_symlink(frames / "missing", frames / "f_000003.png");
  EXPECT_EQ(frame_files("00000000000000f3"), std::vector<std::string>{"f_000001.png"});
  // Just the 4 bytes of the regular frame count, not the 5000 behind the link.
  EXPECT_EQ(dir_size(frames), 4u);
}

TEST_F(JobStoreTest, NotificationTextsAndMessage) {
  auto line = [](int64_t start, int64_t end) {
    return job_line({{"settings",
                      {{"filename", "scene.blend"},
                       {"frame_start", start},
                       {"frame_end", end},
                       {"resolution_x", 1920},
                       {"resolution_y", 1080}}}});
  };
  // The count includes both ends: 250 - 1 + 1 = 250.
  EXPECT_EQ(line(1, 250), "scene.blend \u00b7 250 frames \u00b7 1920x1080");
  EXPECT_EQ(line(4, 4), "scene.blend \u00b7 1 frame \u00b7 1920x1080");
  // Here 4 - 5 + 1 = 0, and zero takes the plural; the singular is for exactly one frame.
  EXPECT_EQ(line(5, 4), "scene.blend \u00b7 0 frames \u00b7 1920x1080");
  // Missing settings give an empty name and a size of 0x0, while the missing frame numbers still
  // count as one frame.
  EXPECT_EQ(job_line(Json::object()), " \u00b7 1 frame \u00b7 0x0");
  // A hand-edited job.json may hold any numbers: the count stays in range.
  EXPECT_EQ(line(-1, INT64_MAX), "scene.blend \u00b7 9223372036854775807 frames \u00b7 1920x1080");
  // The exact count would be -2^64 + 2, far below what 64 bits hold, so it stops at the smallest
  // value.
  EXPECT_EQ(line(INT64_MAX, INT64_MIN), "scene.blend \u00b7 -9223372036854775808 frames \u00b7 1920x1080");

  // The first entry has a name that must not be sent on. The second lacks its keys, which go out
  // as null rather than being dropped.
  Json subs =
      Json::array({{{"endpoint", "https://push.example/1"}, {"p256dh", "k"}, {"auth", "a"}, {"name", "n"}},
                   {{"endpoint", "https://push.example/2"}}});
  EXPECT_EQ(push_message(subs, "T", "B", "id", "#queue", "approve"),
            (Json{{"push",
                   {{"subs",
                     {{{"auth", "a"}, {"endpoint", "https://push.example/1"}, {"p256dh", "k"}},
                      {{"auth", nullptr}, {"endpoint", "https://push.example/2"}, {"p256dh", nullptr}}}},
                    {"title", "T"},
                    {"body", "B"},
                    {"tag", "id"},
                    {"url", "#queue"},
                    {"kind", "approve"}}}}));
  fs::create_directories(push_list_path().parent_path());
  write_json(push_list_path(), subs);
  EXPECT_EQ(load_push_list().size(), 2u);
  EXPECT_EQ(push_notify("T", "B", "id", "#queue", "approve"), 0);  // no relay object
}

TEST_F(JobStoreTest, ControlFilesHoldTheirTime) {
  // Both decisions share a folder and the job id; the extension alone tells them apart.
  EXPECT_EQ(decision_file("00000000000000a1", Decision::approve),
            app().control / "approvals" / "00000000000000a1.approve");
  EXPECT_EQ(decision_file("00000000000000a1", Decision::reject),
            app().control / "approvals" / "00000000000000a1.reject");
  fs::path cancel = cancel_file("00000000000000a1");
  EXPECT_EQ(cancel, app().control / "cancel" / "00000000000000a1");
  EXPECT_FALSE(control_file_exists(cancel));
  ASSERT_TRUE(write_control_file(cancel));
  EXPECT_TRUE(control_file_exists(cancel));
  std::string text = read_file(cancel).value();
  EXPECT_TRUE(text.ends_with("\n"));
  // The time differs on each run, so the test checks the length and the final newline instead of
  // the exact text.
  EXPECT_GT(text.size(), 10u);
}

}  // namespace
