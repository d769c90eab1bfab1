// The owner's buttons through POST /api/action on the local listener: every
// job action in every job state, the switch files and hand-started renders.
#include <gtest/gtest.h>

#include "jobs/jobs.h"
#include "support/dashboard_world.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace {

// The loop below runs each action against this list, so a state that is not listed here is not
// tested.
const char* const all_states[] = {"uploading", "validating", "awaiting_approval", "queued", "rendering",
                                  "done",      "failed",     "expired",           "rejected", "cancelled"};

struct Outcome {
  int status;
  std::string error;  // empty: {"ok": true}
  std::string state;  // the job's state afterwards
};

// What each action does in each state.
Outcome expected(const std::string& action, const std::string& state) {
  // The final states come from is_terminal_state, not from a list in this test, so reclassifying a
  // state there also changes what is expected here.
  bool final_state = is_terminal_state(state);
  if (action == "approve") {
    return state == "awaiting_approval" ? Outcome{200, "", "queued"} : Outcome{409, "job is " + state, state};
  }
  if (action == "reject") {
    return state == "awaiting_approval" ? Outcome{200, "", "rejected"} : Outcome{409, "job is " + state, state};
  }
  // The order matters for cancel: a final state refuses it, and a rendering job accepts it but
  // keeps its state, because the request is only noted in cancel_requested. The remaining states
  // become cancelled at once.
  if (final_state) return {409, "job is " + state, state};
  if (state == "rendering") return {200, "", "rendering"};
  return {200, "", "cancelled"};
}

TEST(JobActionTest, EveryActionInEveryJobState) {
  DashboardWorld world;
  int n = 0;
  for (const std::string action : {"approve", "reject", "cancel"}) {
    for (const std::string state : all_states) {
      // Builds a 16-digit id from fourteen zeros and n as two hex digits: 5 gives "05", 16 gives
      // "10" without the extra zero, and the last of the 30 combinations gives "1d". Each
      // combination has its own job, so no earlier action can affect it.
      std::string id = "00000000000000" + std::string(n < 16 ? "0" : "") + [&] {
        char text[8];
        std::snprintf(text, sizeof text, "%x", n);
        return std::string(text);
      }();
      ++n;
      world.api().put_job({{"id", id}, {"state", state}, {"created", n}});
      // Both files are written whatever the state, so the checks below can tell which of them an
      // action deletes: reject removes only the scene, while a cancel that takes effect at once
      // removes both.
      write_bytes(job_dir(id) / "scene.blend", "BLENDER");
      write_bytes(job_dir(id) / "upload.part", "BLEND");
      auto response = world.local("POST", "/api/action", Json{{"action", action}, {"job_id", id}}.dump());
      Outcome want = expected(action, state);
      std::string label = action + " of " + state;
      EXPECT_EQ(response.status, want.status) << label << ": " << response.body;
      if (want.error.empty()) {
        EXPECT_EQ(parse_body(response), (Json{{"ok", true}})) << label;
      } else {
        EXPECT_EQ(json_str(parse_body(response), "error"), want.error) << label;
      }
      Json job = world.api().job(id);
      EXPECT_EQ(json_str(job, "state"), want.state) << label;
      // A refused action has nothing more to check than its answer and the unchanged state; the
      // checks below are for accepted actions.
      if (want.status != 200) continue;
      if (action == "approve") {
        EXPECT_EQ(json_str(job, "approved_via"), "PC dashboard") << label;
        EXPECT_TRUE(job["approved_at"].is_number()) << label;
      }
      if (action == "reject") {
        EXPECT_EQ(json_str(job, "error"), "rejected by PC dashboard") << label;
        EXPECT_FALSE(fs::exists(job_dir(id) / "scene.blend")) << label;
        EXPECT_TRUE(fs::exists(job_dir(id) / "upload.part")) << label;  // only the scene goes
      }
      // The scene must survive here because the job still counts as rendering after the request.
      if (action == "cancel" && state == "rendering") {
        EXPECT_EQ(job["cancel_requested"], true) << label;
        EXPECT_TRUE(fs::exists(job_dir(id) / "scene.blend")) << label;
      } else if (action == "cancel") {
        EXPECT_TRUE(job["finished"].is_number()) << label;
        EXPECT_FALSE(fs::exists(job_dir(id) / "scene.blend")) << label;
        EXPECT_FALSE(fs::exists(job_dir(id) / "upload.part")) << label;
      }
    }
  }
}

// On a full disk an action whose change cannot be recorded answers 500 and
// leaves the record and the job's files as they were; once the disk has room
// the same action goes through.
TEST(JobActionTest, UnsavableChangeAnswers500AndChangesNothing) {
  struct Case {
    const char* action;
    const char* state;
  };
  const Case cases[] = {{"approve", "awaiting_approval"}, {"reject", "awaiting_approval"},
                        {"cancel", "uploading"},          {"cancel", "validating"},
                        {"cancel", "rendering"}};
  DashboardWorld world;
  int n = 0;
  for (const Case& c : cases) {
    std::string label = std::string(c.action) + " of " + c.state;
    // The prefix has 15 characters, so the id keeps its 16 only while n is a single digit. An
    // eleventh case would need another way to number the jobs.
    std::string id = "00000000000000c" + std::to_string(n++);
    world.api().put_job({{"id", id}, {"state", c.state}, {"created", n}});
    write_bytes(job_dir(id) / "scene.blend", "BLENDER");
    write_bytes(job_dir(id) / "upload.part", "BLEND");
    // Taken before the refused request, so the comparison below covers the whole record and not
    // just its state.
    Json before = world.api().job(id);
    std::string body = Json{{"action", c.action}, {"job_id", id}}.dump();
    RawResponse refused;
    {
      // The limit applies only inside this block, so the repeat at the end of the loop can write
      // again. The job id alone is 16 characters long, so a record containing it cannot fit.
      FileSizeLimit limit(16);  // job.json no longer fits
      refused = world.local("POST", "/api/action", body);
    }
    EXPECT_EQ(refused.status, 500) << label << ": " << refused.body;
    EXPECT_EQ(world.api().job(id), before) << label;
    EXPECT_TRUE(fs::exists(job_dir(id) / "scene.blend")) << label;
    EXPECT_TRUE(fs::exists(job_dir(id) / "upload.part")) << label;
    // Sending the same body again also shows that nothing was half applied: an approval that had
    // already taken effect would be answered with 409 here.
    EXPECT_EQ(world.local("POST", "/api/action", body).status, 200) << label;
  }
}

TEST(JobActionTest, RefusalsOfIdsAndActions) {
  DashboardWorld world;
  world.api().put_job({{"id", "00000000000000b1"}, {"state", "queued"}, {"created", 1}});
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The rows fix the order of the checks: the form of the id, then whether the job exists, then
  // the action's name, then the job's state. That is why "frobnicate" gives three different
  // errors. Upper-case hex is a bad id even though the lower-case job exists. local_pause does not
  // demand the 16-digit form: "gone" gets a 404, not a bad id.
  const Case cases[] = {
      {{{"action", "frobnicate"}, {"job_id", "nope"}}, 400, "bad job id"},
      {{{"action", "frobnicate"}, {"job_id", "00000000000000b2"}}, 404, "no such job"},
      {{{"action", "frobnicate"}, {"job_id", "00000000000000b1"}}, 400, "unknown action"},
      {{{"action", "approve"}, {"job_id", "00000000000000B1"}}, 400, "bad job id"},
      {{{"action", "approve"}}, 400, "bad job id"},
      {{{"action", "approve"}, {"job_id", "00000000000000b1"}}, 409, "job is queued"},
      {{{"action", "local_pause"}, {"job_id", "gone"}}, 404, "that render is not running any more"},
  };
  for (const auto& c : cases) {
    auto response = world.local("POST", "/api/action", c.body.dump());
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(json_str(parse_body(response), "error"), c.error) << c.body;
  }
}

TEST(JobActionTest, PauseAndResumeTheWorker) {
  DashboardWorld world;
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"pause"})").status, 200);
  EXPECT_TRUE(fs::exists(app().data / "OFF"));
  EXPECT_EQ(parse_body(world.local("GET", "/api/state"))["worker"]["off_by"], "dashboard");
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"resume"})").status, 200);
  EXPECT_FALSE(fs::exists(app().data / "OFF"));
  // The admin's switch stays on: 409, but the dashboard's file is gone all the same.
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"pause"})").status, 200);
  // There are two switch files: the dashboard's under data and the admin's under control. The
  // worker was paused again just above so that both exist when resume is called, which shows that
  // resume deletes its own file before it reports the other one.
  fs::create_directories(app().control);
  write_bytes(app().control / "OFF", "x");
  auto resumed = world.local("POST", "/api/action", R"({"action":"resume"})");
  EXPECT_EQ(resumed.status, 409);
  EXPECT_EQ(json_str(parse_body(resumed), "error"), "switched off by the admin CLI; run velmor ctl on");
  EXPECT_FALSE(fs::exists(app().data / "OFF"));
  std::string log = world.api().server_log();
  EXPECT_NE(log.find("worker paused by PC dashboard"), std::string::npos);
  EXPECT_NE(log.find("worker resumed by PC dashboard"), std::string::npos);
}

TEST(JobActionTest, HandStartedRenderPauseRequests) {
  DashboardWorld world;
  fs::path local = app().data / "local";
  fs::create_directories(local);
  // The jobs list mixes one valid entry with a number and a string, and t is the current time so
  // that the list counts as fresh.
  write_json(local / "status.json", {{"t", now_secs()}, {"jobs", {{{"id", "r1"}}, 5, "text"}}});
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"local_pause","job_id":"r1"})").status, 200);
  // The request to pause is a file named after the render, next to status.json. The state route
  // reports it as pause_asked, and resuming deletes it.
  EXPECT_TRUE(fs::exists(local / "r1.pause"));
  Json state = parse_body(world.local("GET", "/api/state"));
  ASSERT_EQ(state["local"].size(), 1u);  // the number and the text are dropped
  EXPECT_EQ(state["local"][0]["pause_asked"], true);
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"local_resume","job_id":"r1"})").status, 200);
  EXPECT_FALSE(fs::exists(local / "r1.pause"));
  // A status file 21 seconds old lists nothing.
  write_json(local / "status.json", {{"t", now_secs() - 21}, {"jobs", {{{"id", "r1"}}}}});
  // This is the request that was accepted above, for the same id. Only the age of the status file
  // differs, so that alone causes the 404.
  EXPECT_EQ(world.local("POST", "/api/action", R"({"action":"local_pause","job_id":"r1"})").status, 404);
  EXPECT_NE(world.api().server_log().find("local render r1 paused by PC dashboard"), std::string::npos);
}

}  // namespace
