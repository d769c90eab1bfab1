// The dashboard state and its job views from fixture jobs on disk, read
// through GET /api/state on the local listener, also when views are kept
// from one call to the next.
#include <gtest/gtest.h>

#include <thread>

#include "dashboard/job_view.h"
#include "dashboard/job_views.h"
#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "os/accounts.h"
#include "support/dashboard_world.h"
#include "support/files.h"

namespace {

// Both ends of the range count, so settings(1, 10) means 10 frames. The resolution shows up in
// views as "64x32".
Json settings(int first, int last) {
  return {{"filename", "a.blend"}, {"size", 10},          {"frame_start", first}, {"frame_end", last},
          {"resolution_x", 64},    {"resolution_y", 32}, {"samples", 4}};
}

// Gives a null value when no view has the id, which lets a test check that a job has left the
// state.
Json view_of(const Json& state, const std::string& id) {
  for (const Json& view : state["jobs"]) {
    if (json_str(view, "id") == id) return view;
  }
  return nullptr;
}

TEST(DashboardStateTest, EmptyStore) {
  DashboardWorld world;
  Json state = parse_body(world.local("GET", "/api/state"));
  EXPECT_EQ(state["mode"], "local");
  EXPECT_EQ(state["jobs"], Json::array());
  // With no finished job there is nothing to divide by, so success is null and not 0.
  EXPECT_EQ(state["stats"], (Json{{"total", 0}, {"done", 0}, {"failed", 0}, {"frames", 0}, {"render_seconds", 0.0},
                                  {"success", nullptr}, {"last24", 0}}));
  EXPECT_TRUE(state["relay"].is_null());
  EXPECT_EQ(state["local"], Json::array());
  EXPECT_EQ(state["worker"]["enabled"], true);
  EXPECT_TRUE(state["worker"]["off_by"].is_null());
  EXPECT_TRUE(state["owner"].is_string());
  EXPECT_EQ(state["limits"]["max_pending_jobs"], 5);
  EXPECT_EQ(state["disk"]["min_free"], 0);
  EXPECT_TRUE(state["schedule"].contains("open"));
}

TEST(DashboardStateTest, PcIsTheComputerNameWhenItIsText) {
  DashboardWorld world;
  // The state is sent as JSON, which must be valid UTF-8. "\xff" can't occur in UTF-8 and "\xc3"
  // opens a two-byte character that never ends, so both fall back to "This PC". An empty name is
  // valid text and stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"studio", "studio"}, {"Caf\xc3\xa9", "Caf\xc3\xa9"}, {"", ""}, {"PC\xff", "This PC"},
      {"\xc3", "This PC"},  {"\xed\xa0\x80", "This PC"},  // a surrogate
  };
  for (const auto& [variable, shown] : cases) {
    // The same world answers each case, so the variable has to be read anew for each request and
    // not once at start.
    setenv("COMPUTERNAME", variable.c_str(), 1);
    EXPECT_EQ(parse_body(world.local("GET", "/api/state"))["pc"], shown) << variable;
  }
  unsetenv("COMPUTERNAME");
  // With the variable unset the host name takes its place, and "This PC" appears only if that is
  // empty too.
  std::string host = host_name();
  EXPECT_EQ(parse_body(world.local("GET", "/api/state"))["pc"], host.empty() ? "This PC" : host);
}

TEST(DashboardStateTest, NumbersFromFixtureJobs) {
  DashboardWorld world;
  double now = now_secs();
  // Writes a job with the common fields first and then lays the extras over them, so an extra with
  // the same key would win.
  auto put = [&](const std::string& id, const std::string& state, double created, Json extra = Json::object()) {
    Json job = {{"id", id}, {"state", state}, {"created", created}, {"settings", settings(1, 10)}};
    for (const auto& [key, value] : extra.items()) job[key] = value;
    world.api().put_job(job);
  };
  // Created 86,410 seconds ago, just past a day of 86,400; the next job, at 86,000 seconds, is
  // still inside it.
  put("00000000000000d1", "done", now - 86'400 - 10, {{"started", 100.0}, {"finished", 160.0}});
  put("00000000000000d2", "done", now - 86'000, {{"started", 200.0}, {"finished", 230.5}});
  // Has no start or finish time and so adds nothing to render_seconds.
  put("00000000000000f1", "failed", 300);
  put("00000000000000e1", "rejected", 400);
  put("00000000000000a3", "queued", 900);
  put("00000000000000a1", "queued", 500);
  put("00000000000000a2", "queued", 700);
  fs::create_directories(job_dir("00000000000000d1") / "frames");
  write_bytes(job_dir("00000000000000d1") / "frames" / "f_000001.png", std::string(100, 'p'));
  write_bytes(job_dir("00000000000000d1") / "frames" / "f_000010.png", std::string(50, 'p'));
  // Sets has_preview, but is neither a frame nor part of the byte counts.
  write_bytes(job_dir("00000000000000d1") / "frames" / "preview.png", std::string(7, 'p'));
  fs::create_directories(job_dir("00000000000000a1") / "frames");
  // A frame of a queued job counts towards disk use (100 + 50 + 20 = 170) but not towards
  // stats.frames, which stays at d1's two.
  write_bytes(job_dir("00000000000000a1") / "frames" / "f_000001.png", std::string(20, 'p'));

  Json state = parse_body(world.local("GET", "/api/state"));
  EXPECT_EQ(state["stats"]["total"], 7);
  EXPECT_EQ(state["stats"]["done"], 2);
  // The rejected job is not counted as failed. It still weighs on success below, where the final
  // jobs are two done, one failed and one rejected.
  EXPECT_EQ(state["stats"]["failed"], 1);
  EXPECT_EQ(state["stats"]["frames"], 2);                 // frames of done jobs only
  EXPECT_EQ(state["stats"]["render_seconds"], 90.5);     // 60 + 30.5
  EXPECT_EQ(state["stats"]["success"], 0.5);             // 2 of 4 final
  EXPECT_EQ(state["stats"]["last24"], 1);                // d2 only: d1 is 10 s too old
  EXPECT_EQ(state["disk"]["jobs_bytes"], 170);           // frames of every job, preview.png not counted
  // The queue in order of created: a1 (500), a2 (700), a3 (900).
  EXPECT_EQ(view_of(state, "00000000000000a1")["queue_pos"], 1);
  EXPECT_EQ(view_of(state, "00000000000000a2")["queue_pos"], 2);
  EXPECT_EQ(view_of(state, "00000000000000a3")["queue_pos"], 3);
  EXPECT_TRUE(view_of(state, "00000000000000d1")["queue_pos"].is_null());
  Json d1 = view_of(state, "00000000000000d1");
  // Counts the frame files on disk, while frames_total comes from the settings; a gap in the
  // numbering, here 2 to 9, does not matter.
  EXPECT_EQ(d1["frames_done"], 2);
  EXPECT_EQ(d1["latest_frame"], "f_000010.png");
  EXPECT_EQ(d1["has_preview"], true);
  EXPECT_EQ(d1["out_bytes"], 150);
  EXPECT_EQ(d1["elapsed"], 60.0);
  EXPECT_EQ(d1["res"], "64x32");
  EXPECT_EQ(d1["frames_total"], 10);
  // Pins the number of fields in a view, so adding or dropping one has to be matched here.
  EXPECT_EQ(d1.size(), 31u);
  // Jobs come oldest first.
  EXPECT_EQ(state["jobs"][0]["id"], "00000000000000f1");
  // d2 was created 410 seconds after d1, which makes it the newest and last of the seven.
  EXPECT_EQ(state["jobs"][6]["id"], "00000000000000d2");
}

// Either of two files switches the worker off, and the folder it lies in tells who did it.
TEST(DashboardStateTest, SwitchFilesNameWhoSwitchedOff) {
  DashboardWorld world;
  fs::create_directories(app().control);
  write_bytes(app().data / "OFF", "x");
  EXPECT_EQ(parse_body(world.local("GET", "/api/state"))["worker"]["off_by"], "dashboard");
  // Both files exist from here on; the one in the control folder decides the name.
  write_bytes(app().control / "OFF", "x");
  Json worker = parse_body(world.local("GET", "/api/state"))["worker"];
  EXPECT_EQ(worker["off_by"], "admin");
  EXPECT_EQ(worker["enabled"], false);
}

// Calls job_view directly with a record and a queue position. Frames, log and progress come from
// the job's folder, so the same record can give another view once the files change.
TEST(JobViewTest, FrameTimesElapsedAndEta) {
  DashboardWorld world;
  std::string id = "00000000000000c1";
  world.api().put_job({{"id", id}, {"state", "rendering"}, {"created", 1}, {"started", now_secs() - 50},
                       {"settings", settings(1, 10)}, {"requester", "key:render-box"}});
  // The time 1.2.3 is no number and must leave no mark on the average: (2.5 + 3.5) / 2 = 3.0. The
  // last line shows that text before FRAME_DONE does no harm.
  write_bytes(job_dir(id) / "render.log", "x\nFRAME_DONE 1 2.5s\nFRAME_DONE 2 1.2.3s\nnoise FRAME_DONE 2 3.5s\n");
  fs::create_directories(job_dir(id) / "frames");
  write_bytes(job_dir(id) / "frames" / "f_000001.png", "p");
  write_bytes(job_dir(id) / "frames" / "f_000002.png", "p");
  // Its 9.0 disagrees with the log on purpose: last_frame must come from the log's 3.5, while the
  // device is taken from here.
  write_json(job_dir(id) / "progress.json", {{"device", "CPU"}, {"last_frame_seconds", 9.0}});
  Json view = job_view(world.api().job(id), std::nullopt);
  EXPECT_EQ(view["avg_frame"], 3.0);
  EXPECT_EQ(view["last_frame"], 3.5);
  EXPECT_EQ(view["eta"], 24.0);  // 3 s x (10 - 2)
  // A lower bound, because the clock runs on between writing the start time and building the view.
  EXPECT_GE(view["elapsed"].get<double>(), 49.0);
  EXPECT_EQ(view["device"], "CPU");
  EXPECT_EQ(view["requester"], "render-box");

  // Only this copy of the record changes; the files in the folder stay as they were, so the two
  // nulls below follow from the state alone.
  Json failed = world.api().job(id);
  failed["state"] = "failed";
  Json failed_view = job_view(failed, std::nullopt);
  EXPECT_TRUE(failed_view["elapsed"].is_null());  // no end time
  EXPECT_TRUE(failed_view["eta"].is_null());

  // This job has no folder, so nothing can be read for its frame times. Its reversed range is not
  // clamped: 3 - 5 + 1 = -1.
  Json never = {{"id", "00000000000000c2"}, {"state", "queued"}, {"settings", settings(5, 3)}, {"requester", 5}};
  Json never_view = job_view(never, 1);
  EXPECT_EQ(never_view["frames_total"], -1);
  // A requester that is not text becomes an empty string, whereas the job without one below gets
  // null.
  EXPECT_EQ(never_view["requester"], "");
  EXPECT_TRUE(never_view["avg_frame"].is_null());
  EXPECT_TRUE(never_view["last_frame"].is_null());
  EXPECT_EQ(never_view["queue_pos"], 1);
  // Only an id: a job without settings still gets a view, with one frame and a size of 0x0 in
  // place of an error.
  Json bare = job_view(Json{{"id", "00000000000000c3"}}, std::nullopt);
  EXPECT_EQ(bare["frames_total"], 1);
  EXPECT_EQ(bare["res"], "0x0");
  EXPECT_TRUE(bare["requester"].is_null());
  EXPECT_TRUE(bare["filename"].is_null());
}

TEST(JobFilesTest, LogTailAndNewestFrame) {
  DashboardWorld world;
  std::string id = "00000000000000c4";
  world.api().put_job({{"id", id}, {"state", "rendering"}, {"created", 1}});
  write_bytes(job_dir(id) / "validate.log", "checked");
  // 62,000 characters, of which the answer keeps the last 12,000. Those are exactly the b's, so a
  // single a in the answer would show a wrong cut.
  write_bytes(job_dir(id) / "render.log", std::string(50'000, 'a') + std::string(12'000, 'b'));
  std::string render_section = "\u2500\u2500 render.log \u2500\u2500\n" + std::string(12'000, 'b') + "\n";
  EXPECT_EQ(json_str(parse_body(world.local("GET", "/api/log/" + id)), "log"),
            "\u2500\u2500 validate.log \u2500\u2500\nchecked\n" + render_section);
  // Two full tails make more than 14,000 characters: the text keeps its last 14,000.
  write_bytes(job_dir(id) / "validate.log", std::string(20'000, 'v'));
  std::string text = json_str(parse_body(world.local("GET", "/api/log/" + id)), "log");
  // The render section takes 17 characters of heading, 12,000 of log and a line end, 12,018 in
  // all. That leaves 1,982 of the 14,000: 1,981 v's and their line end. The count is in
  // characters: each heading has four line-drawing characters of three bytes, so counting bytes
  // would keep fewer v's.
  EXPECT_EQ(text, std::string(1'981, 'v') + "\n" + render_section);

  // The frames folder does not exist yet, which must read as no frame and not as a failure.
  EXPECT_EQ(world.local("GET", "/api/frame/" + id).status, 404);
  fs::create_directories(job_dir(id) / "frames");
  for (int frame : {1, 2, 10}) {
    char name[32];
    // Padding to six digits makes name order and number order agree: f_000010.png sorts after
    // f_000002.png.
    std::snprintf(name, sizeof name, "f_%06d.png", frame);
    write_bytes(job_dir(id) / "frames" / name, "frame " + std::to_string(frame));
  }
  auto frame = world.local("GET", "/api/frame/" + id);
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.body, "frame 10");
  auto missing = world.local("GET", "/api/log/00000000000000ff");
  EXPECT_EQ(json_str(parse_body(missing), "error"), "no such job");
  EXPECT_EQ(world.local("GET", "/api/local-frame/nothing").status, 404);
}

TEST(RequesterLabelTest, Rules) {
  // The number 5 among the names is not text and has to be passed over without spoiling the match
  // for svc.example.
  DashboardWorld world(Json{{"access_allowed_common_names", {"svc.example", 5}}});
  const std::pair<std::string, std::string> cases[] = {
      {"key:render-box", "render-box"}, {"key:", ""},          {"keys:x", "keys:x"},
      {"dashboard:PC", "Dashboard (PC)"}, {"dashboard:", "Dashboard ()"}, {"dashboar", "dashboar"},
      {"svc.example", "Codex Cloud"},   {"SVC.example", "SVC.example"}, {"", ""},
  };
  // Prefixes need their colon, so "keys:x" and "dashboar" come back as they are, and a configured
  // name matches only in its exact case.
  for (const auto& [requester, label] : cases) EXPECT_EQ(requester_label(requester), label) << requester;
}

TEST(RelayStatusTest, UrlWithOneSlashBeforeTheName) {
  // Ends in two slashes so that simple joining would give three before the name; all of them are
  // trimmed first, in the status and in the pairing link.
  DashboardWorld world(Json{{"relay", {{"url", "https://relay.example//"}, {"name", "studio"}}}});
  EXPECT_EQ(relay_status(), (Json{{"url", "https://relay.example/studio"}, {"name", "studio"}, {"connected", false},
                                  {"error", nullptr}}));
  auto link = world.local("POST", "/api/pair/new", "{}");
  ASSERT_EQ(link.status, 200) << link.body;
  // Only the start is compared; what follows the # differs from link to link and is a fragment,
  // which browsers do not send to the server.
  EXPECT_TRUE(json_str(parse_body(link), "url").starts_with("https://relay.example/app/pair/studio#"));
  EXPECT_EQ(parse_body(link)["minutes"], 15);
}

TEST(RelayStatusTest, NoRelayMeansNoPairingLink) {
  DashboardWorld world;
  auto link = world.local("POST", "/api/pair/new", "{}");
  EXPECT_EQ(link.status, 409);
  EXPECT_EQ(json_str(parse_body(link), "error"), "this PC has no relay address");
}

}  // namespace

namespace {
TEST(OwnerNameTest, FirstWordOfTheAccountsName) {
  DashboardWorld world;
  auto nobody = account_by_id(65534);
  // Not every system has an account with this number, and without one there is no expected name to
  // build.
  if (!nobody) GTEST_SKIP() << "no account 65534";
  // Follows the rule by hand: the full name, or the login if that is empty, with its first
  // character raised and cut at the first space. "jane doe" gives "Jane".
  std::string expected = upper_first_character(nobody->full_name.empty() ? nobody->login : nobody->full_name);
  expected = expected.substr(0, expected.find(' '));
  // The first listed owner has no account and is skipped in favour of the second.
  EXPECT_EQ(owner_name_from_accounts(Json{{"local_owners", {"no-such-user-here", nobody->login}}}), expected);
  auto self = account_by_id(effective_user_id());
  ASSERT_TRUE(self);
  // Without configured owners a name must still come back. It depends on the machine, so only its
  // form is checked: one word, not empty.
  std::string own = owner_name_from_accounts(Json::object());
  EXPECT_FALSE(own.empty());
  EXPECT_EQ(own.find(' '), std::string::npos);
}
}  // namespace

namespace {
TEST(DashboardStateTest, ALargeStoreKeepsTheJobsOrderAndQueue) {
  DashboardWorld world;
  // Enough jobs that the views are built on several threads.
  for (int i = 0; i < 450; ++i) {
    // Sixteen hex digits and the closing null byte.
    char id[17];
    // The ids count down while created counts up: the oldest job is 00000000000003e8 and the
    // newest 0000000000000227, so reading folders by name gives exactly the reverse order.
    std::snprintf(id, sizeof id, "%016x", 1000 - i);  // folder order differs from created order
    world.api().put_job({{"id", id}, {"state", i % 3 == 0 ? "queued" : "done"}, {"created", i}});
  }
  Json state = parse_body(world.local("GET", "/api/state"));
  ASSERT_EQ(state["jobs"].size(), 450u);
  // Every third job is queued: jobs 0, 3 and 6 take places 1, 2 and 3, up to place 150 for job
  // 447. The other 300 are done.
  int64_t queued = 0;
  for (size_t i = 0; i < 450; ++i) {
    const Json& view = state["jobs"][i];
    EXPECT_EQ(view["created"], i);
    if (i % 3 == 0) {
      EXPECT_EQ(view["queue_pos"], ++queued);
    } else {
      EXPECT_TRUE(view["queue_pos"].is_null());
    }
  }
  EXPECT_EQ(state["stats"]["done"], 300);
}
}  // namespace

namespace {
// The state's job figures with the one value that moves with the clock (the
// elapsed time of a render under way) left out.
std::string job_figures(Json state, const std::string& rendering_id) {
  // The state was passed by value, so erasing here leaves the caller's copy whole for its own
  // check of the elapsed time.
  for (Json& view : state["jobs"]) {
    if (view["id"] == rendering_id) view.erase("elapsed");
  }
  // One text of all views and totals makes a comparison cover each remaining field and the order
  // of the jobs.
  return Json{{"jobs", state["jobs"]}, {"stats", state["stats"]}, {"jobs_bytes", state["disk"]["jobs_bytes"]}}
      .dump();
}

// Reads the state twice unchanged, alters the store in several ways at once, then compares the
// answer that may use kept views with one built after forgetting them.
TEST(DashboardStateTest, KeptViewsAnswerAsAFreshBuildAcrossJobChanges) {
  DashboardWorld world;
  const std::string done = "00000000000000d1", rendering = "00000000000000c1", queued = "00000000000000a1",
                    gone = "00000000000000e1";
  const double now = now_secs();
  world.api().put_job({{"id", done},
                       {"state", "done"},
                       {"created", 100},
                       {"started", now - 50},
                       {"finished", now - 10},
                       {"note", "a"},
                       {"settings", settings(1, 3)}});
  world.api().put_job({{"id", rendering},
                       {"state", "rendering"},
                       {"created", 200},
                       {"started", now - 20},
                       {"settings", settings(1, 3)}});
  world.api().put_job({{"id", queued}, {"state", "queued"}, {"created", 300}, {"settings", settings(1, 3)}});
  world.api().put_job({{"id", gone}, {"state", "queued"}, {"created", 400}});
  for (const std::string& id : {done, rendering}) {
    fs::create_directories(job_dir(id) / "frames");
    write_bytes(job_dir(id) / "frames" / "f_000001.png", std::string(100, 'p'));
    write_bytes(job_dir(id) / "render.log", "FRAME_DONE 1 2.5s\n");
    write_bytes(job_dir(id) / "progress.json", R"({"device":"CPU","last_frame_seconds":2.5})");
  }
  // Files older than the kernel's time stamps can blur: these views are kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // Goes through the route each time, so each call may reuse views kept by the one before.
  auto state = [&] { return parse_body(world.local("GET", "/api/state")); };
  Json first = state();
  Json kept = state();
  EXPECT_EQ(job_figures(kept, rendering), job_figures(first, rendering));
  // The render's view is built anew: its elapsed time grows.
  EXPECT_GT(view_of(kept, rendering)["elapsed"].get<double>(),
            view_of(first, rendering)["elapsed"].get<double>());

  // Every kind of change: job.json rewritten to the same size and given its
  // old time back, a frame landing with its log line, progress.json
  // replaced, a job gone, a job new, a job moving out of the queue.
  const auto old_time = fs::last_write_time(job_dir(done) / "job.json");
  // "a" and "b" are equally long, and the old time is put back after the write. Neither size nor
  // modification time tells the two versions apart, yet the change has to be noticed.
  Json changed = world.api().job(done);
  changed["note"] = "b";
  world.api().put_job(changed);
  fs::last_write_time(job_dir(done) / "job.json", old_time);
  write_bytes(job_dir(rendering) / "frames" / "f_000002.png", std::string(30, 'p'));
  write_bytes(job_dir(rendering) / "render.log", "FRAME_DONE 1 2.5s\nFRAME_DONE 2 3.5s\n");
  write_bytes(job_dir(rendering) / "progress.json", R"({"device":"GPU","last_frame_seconds":3.5})");
  fs::remove_all(job_dir(gone));
  // Created at 50, before the other jobs, and the only one still queued once the next change is
  // made, so it must take place 1.
  world.api().put_job({{"id", "00000000000000b1"}, {"state", "queued"}, {"created", 50}});
  Json moved = world.api().job(queued);
  moved["state"] = "rejected";
  world.api().put_job(moved);

  Json after_changes = state();
  // Must come after the state above was read: the next call then builds each view from the files
  // and serves as the reference.
  forget_kept_job_views_for_tests();
  Json fresh = state();
  EXPECT_EQ(job_figures(after_changes, rendering), job_figures(fresh, rendering));
  // The comparison alone would pass if both answers were wrong in the same way, so the changed
  // values are checked by themselves too.
  EXPECT_EQ(view_of(after_changes, done)["note"], "b");
  EXPECT_EQ(view_of(after_changes, rendering)["frames_done"], 2);
  EXPECT_EQ(view_of(after_changes, rendering)["device"], "GPU");
  EXPECT_EQ(view_of(after_changes, rendering)["avg_frame"], 3.0);
  EXPECT_TRUE(view_of(after_changes, gone).is_null());
  EXPECT_EQ(view_of(after_changes, "00000000000000b1")["queue_pos"], 1);
  EXPECT_TRUE(view_of(after_changes, queued)["queue_pos"].is_null());
}
}  // namespace
