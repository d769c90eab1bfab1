/*
 * Feeds hand-made JSON states to the functions that write the dashboard's panels and looks for
 * exact pieces of the HTML or text they return. A complete job record is the base of nearly every
 * case, with only the fields that matter laid over it. Times pass through a fixed clock and a
 * simple formatter, so results are the same on every run. Many inputs carry markup characters,
 * which must come out escaped wherever they are shown. The tests share only constants and helpers,
 * so they can run in any order.
 */
#include "web/format.h"

#include <gtest/gtest.h>

namespace {

using dash::Json;
using panels::RowKind;

// The first member prints a time as "T" and its number, or a dash when there is none. The second
// is the current time: a job created at 900 is 100 seconds old, which a row shows as "sent 1m
// ago".
const panels::Dates dates{[](const Json& value) { return dash::truthy(value) ? "T" + dash::show(value) : "—"; },
                          1000};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Later fields replace the base values whole, key by key. A null is stored as null and does not
// remove the key, which is how cases below express a time or a place in the queue that is not
// known.
Json job(Json fields) {
  Json base = {{"id", "0123456789abcdef"}, {"state", "queued"}, {"filename", "a.blend"}, {"res", "16x16"},
               {"samples", 1},         {"frame_start", 1},   {"frame_end", 2},          {"frames_total", 2},
               {"frames_done", 0},     {"size", 2048},       {"created", 900}};
  base.update(fields);
  return base;
}

TEST(PanelsFormatTest, BadgeNamesTheStateWithItsQueuePlaceOrUploadShare) {
  struct Case {
    Json fields;
    std::string expected;
  };
  // A size of 0 is treated as 1 in the division, so 5 bytes received give 500% and not a division
  // by zero. A null queue place leaves out the number. A state with no label of its own is shown
  // as it came, escaped in both the class and the text.
  const Case cases[] = {
      {{{"state", "queued"}, {"queue_pos", 2}}, R"(<span class="badge b-queued">Queued #2</span>)"},
      {{{"state", "queued"}, {"queue_pos", nullptr}}, R"(<span class="badge b-queued">Queued</span>)"},
      // The received share is rounded down: 99.9 % is not yet 100.
      {{{"state", "uploading"}, {"received", 999}, {"size", 1000}}, R"(<span class="badge b-uploading">Uploading 99%</span>)"},
      {{{"state", "uploading"}, {"received", 5}, {"size", 0}}, R"(<span class="badge b-uploading">Uploading 500%</span>)"},
      {{{"state", "rendering"}},
       R"(<span class="badge b-rendering"><i class="dot" style="background:#0d1300"></i>Rendering</span>)"},
      {{{"state", "awaiting_approval"}}, R"(<span class="badge b-awaiting_approval">Needs approval</span>)"},
      {{{"state", "validating"}}, R"(<span class="badge b-validating">Checking scene</span>)"},
      {{{"state", "<b>odd"}}, R"(<span class="badge b-&lt;b&gt;odd">&lt;b&gt;odd</span>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(panels::badge(job(c.fields)), c.expected) << c.fields.dump();
}

TEST(PanelsFormatTest, ActionsFollowTheStateAndNeedASignedInOwner) {
  struct Case {
    const char* state;
    bool signed_in;
    std::vector<std::string> acts;
  };
  // Signing in matters as much as the state: the same waiting job offers two buttons to the owner
  // and none to others. A finished job offers none even to the owner.
  const Case cases[] = {
      {"awaiting_approval", true, {"approve", "reject"}}, {"queued", true, {"cancel"}},
      {"rendering", true, {"cancel"}},                    {"validating", true, {"cancel"}},
      {"done", true, {}},                                 {"awaiting_approval", false, {}},
  };
  for (const auto& c : cases) {
    std::string html = panels::actions(job({{"state", c.state}}), c.signed_in);
    std::vector<std::string> acts;
    // Collects the button names in page order, so approve must come before reject. The 10 is the
    // length of the searched text, and at + 1 moves the next search past the current match.
    for (size_t at = html.find("data-act=\""); at != std::string::npos; at = html.find("data-act=\"", at + 1)) {
      acts.push_back(html.substr(at + 10, html.find('"', at + 10) - at - 10));
    }
    EXPECT_EQ(acts, c.acts) << c.state << " " << c.signed_in;
  }
  // The button must carry the job's full id, as that is what ties the press to one job.
  EXPECT_TRUE(has(panels::actions(job({{"state", "queued"}}), true),
                  R"(class="btn dan" data-act="cancel" data-id="0123456789abcdef")"));
}

TEST(PanelsFormatTest, RowsShowFramesSceneAndTimesAndEscapeOutsideTexts) {
  // When first and last frame are equal the row writes "f3" instead of a range, and the count uses
  // the singular. The 2048 bytes become 2.0 KB.
  std::string single = panels::row(job({{"frame_start", 3}, {"frame_end", 3}, {"frames_total", 1}}), RowKind::queue,
                                   false, dates);
  EXPECT_TRUE(has(single, "16x16 · 1 spp · f3</small>")) << single;
  EXPECT_TRUE(has(single, "2.0 KB · 1 frame</b>")) << single;

  // With a scene record the small line tells its objects and camera. File name and requester come
  // from outside, and both hold angle brackets.
  std::string queued = panels::row(
      job({{"filename", "<img src=x>.blend"}, {"requester", "Dashboard (<PC>)"}, {"scene", {{"objects", 3}, {"has_camera", true}}}}),
      RowKind::queue, true, dates);
  EXPECT_TRUE(has(queued, "f1–2</small>")) << queued;
  EXPECT_TRUE(has(queued, "2 frames</b><small>3 objects · camera yes</small>")) << queued;
  EXPECT_TRUE(has(queued, "&lt;img src=x&gt;.blend")) << queued;
  EXPECT_TRUE(has(queued, "sent 1m ago</b><small>Dashboard (&lt;PC&gt;)</small>")) << queued;
  // Searching for the raw tag catches a place that forgot to escape, which the positive checks
  // alone would not.
  EXPECT_FALSE(has(queued, "<img")) << queued;
  EXPECT_TRUE(has(queued, "data-act=\"cancel\"")) << queued;
  EXPECT_TRUE(has(panels::row(job({{"note", "<i>late</i>"}}), RowKind::queue, false, dates), "<small>&lt;i&gt;late"));

  // A finished job shows its total and average time: 75 seconds become 1m 15s. The time shown is
  // when it finished, T950.
  std::string done = panels::row(
      job({{"state", "done"}, {"frames_done", 2}, {"elapsed", 75}, {"avg_frame", 37.5}, {"finished", 950}}),
      RowKind::history, true, dates);
  EXPECT_TRUE(has(done, "2/2 frames · 1m 15s</b><small>37.5 s/frame</small>")) << done;
  EXPECT_TRUE(has(done, "T950</b>")) << done;
  EXPECT_FALSE(has(done, "data-act")) << done;
  // This job has no elapsed time, so a dash stands in its place, and the error takes the line
  // where the average would be. Its finish time is null, so the row falls back to the last update,
  // T940.
  std::string failed = panels::row(
      job({{"state", "failed"}, {"avg_frame", 0}, {"error", "<oom>"}, {"finished", nullptr}, {"updated", 940}}),
      RowKind::history, false, dates);
  EXPECT_TRUE(has(failed, "0/2 frames · —</b><small>&lt;oom&gt;</small>")) << failed;
  EXPECT_TRUE(has(failed, "T940</b>")) << failed;
}

TEST(PanelsFormatTest, JobsAreGroupedAndOrderedForTheQueueAndTheHistory) {
  // The jobs are listed out of order and with mixed states, so neither list can come out right by
  // copying the input.
  Json state = {{"jobs",
                 {job({{"id", "q-old"}, {"state", "queued"}, {"created", 1}}),
                  job({{"id", "up"}, {"state", "uploading"}, {"created", 0}}),
                  job({{"id", "wait"}, {"state", "awaiting_approval"}, {"created", 9}}),
                  job({{"id", "q-new"}, {"state", "queued"}, {"created", 5}}),
                  job({{"id", "run"}, {"state", "rendering"}}),
                  job({{"id", "old"}, {"state", "done"}, {"finished", 10}}),
                  job({{"id", "new"}, {"state", "failed"}, {"finished", 30}}),
                  job({{"id", "mid"}, {"state", "expired"}, {"finished", nullptr}, {"updated", 20}})}}};
  auto ids = [](const std::vector<Json>& jobs) {
    std::vector<std::string> found;
    for (const Json& j : jobs) found.push_back(j["id"]);
    return found;
  };
  // The state ranks before the age: "wait" leads though it is the newest, and "up" comes last
  // though it is the oldest. The two queued jobs between them run oldest first.
  EXPECT_EQ(ids(panels::upcoming_jobs(state)), (std::vector<std::string>{"wait", "q-old", "q-new", "up"}));
  // History runs newest first. "mid" has no finish time, so its update time 20 places it between
  // 30 and 10.
  EXPECT_EQ(ids(panels::history_jobs(state)), (std::vector<std::string>{"new", "mid", "old"}));
  // The running job is fetched on its own and appears in neither list.
  EXPECT_EQ(panels::rendering_job(state)["id"], "run");
  EXPECT_EQ(panels::upcoming_sub(state), "1 waiting for approval");
  // A filter that matches nothing and a state with no jobs at all give different messages, so the
  // reader knows whether to change the filter. The functions must also accept a state without a
  // "jobs" entry.
  EXPECT_TRUE(has(panels::history_list(state, "cancelled", "", false, dates), "No jobs match this filter."));
  EXPECT_TRUE(has(panels::history_list(Json::object(), "all", "", false, dates), "Finished jobs will be listed here."));
  EXPECT_TRUE(has(panels::queue_list(Json::object(), false, dates), "No upcoming jobs."));
}

TEST(PanelsFormatTest, HistoryFilterAndSearchPickJobs) {
  Json failed = job({{"state", "failed"}, {"filename", "Big Scene.blend"}, {"error", "Out Of Memory"}});
  struct Case {
    const char* filter;
    const char* typed;
    bool listed;
  };
  // Filter and search must both agree: "big" is in the file name, but the filter "done" still
  // hides this failed job. The search covers the error text and the middle of the id as well as
  // the name.
  const Case cases[] = {
      {"all", "", true},          {"failed", "", true},         {"done", "", false},
      {"all", "  BIG ", true},    {"all", "memory", true},      {"all", "89abc", true},
      {"all", "small", false},    {"done", "big", false},       {"all", " \t", true},
  };
  for (const auto& c : cases) {
    // search_text prepares the typed words first: the spaces around "BIG" and its capitals do not
    // matter, and blanks alone count as no search.
    EXPECT_EQ(panels::listed(failed, c.filter, panels::search_text(c.typed)), c.listed) << c.filter << "/" << c.typed;
  }
}

TEST(PanelsFormatTest, FeedNamesJobsByTheirFile) {
  // Three kinds of message: an id that belongs to a listed job, an id of the same form with no
  // such job, and one in capitals, which is not taken for an id.
  Json state = {{"jobs", {job({{"filename", "<a>.blend"}})}},
                {"activity",
                 {{{"t", 5}, {"msg", "job 0123456789abcdef approved by PC dashboard"}},
                  {{"t", 6}, {"msg", "job fedcba9876543210 done"}},
                  {{"t", 7}, {"msg", "job 0123456789ABCDEF <odd>"}}}}};
  std::string html = panels::feed(state, dates);
  // The id is replaced by the file name in bold and its first six characters, and the word "job"
  // before it goes too.
  EXPECT_TRUE(has(html, "<div><time>T5</time><span><b>&lt;a&gt;.blend</b> <span style=\"color:var(--tx3)\">012345</span>"
                        " approved by PC dashboard</span></div>"))
      << html;
  // Without a matching job the full id takes the place of the file name, so the entry can still be
  // traced.
  EXPECT_TRUE(has(html, "<b>fedcba9876543210</b> <span style=\"color:var(--tx3)\">fedcba</span> done")) << html;
  // Text that is not rewritten must still be escaped.
  EXPECT_TRUE(has(html, "<span>job 0123456789ABCDEF &lt;odd&gt;</span>")) << html;
  EXPECT_EQ(panels::feed(Json::object(), dates), "<div style=\"color:var(--tx3)\">No activity yet.</div>");
}

TEST(PanelsFormatTest, IdleCardSaysWhyNothingRenders) {
  Json open = {{"enabled", true}, {"open", true}, {"start", 7}, {"end", 19}};
  Json closed = {{"enabled", true}, {"open", false}, {"start", 7}, {"end", 19}};
  Json queued = job({{"state", "queued"}, {"filename", "q.blend"}});
  Json awaiting = job({{"state", "awaiting_approval"}});
  struct Case {
    Json state;
    std::string title, line;
  };
  // The reasons have an order. A paused worker hides the queue; then a queued job is either
  // starting or waiting for the hours to open; only without one are waiting approvals counted.
  // Missing worker and schedule entries do not hold a job back. A local render changes the title
  // to "No remote job", unless its pause was asked for.
  const Case cases[] = {
      {{{"worker", {{"enabled", false}}}, {"jobs", {queued}}}, "GPU idle", "Worker is paused. New jobs are refused."},
      {{{"worker", {{"enabled", true}}}, {"jobs", {queued}}, {"schedule", open}}, "GPU idle", "Starting q.blend…"},
      {{{"jobs", {queued}}, {"schedule", {{"enabled", false}}}}, "GPU idle", "Starting q.blend…"},
      {{{"jobs", {queued, awaiting}}, {"schedule", closed}},
       "GPU idle",
       "Outside render hours (07:00–19:00). q.blend starts at 07:00."},
      {{{"jobs", {awaiting}}}, "GPU idle", "1 job waiting for your approval."},
      {{{"jobs", {awaiting, awaiting}}}, "GPU idle", "2 jobs waiting for your approval."},
      {{{"jobs", Json::array()}}, "GPU idle", "Waiting for jobs from Codex Cloud."},
      {{{"local", {{{"state", "rendering"}}}}}, "No remote job", "Waiting for jobs from Codex Cloud."},
      {{{"local", {{{"state", "rendering"}, {"pause_asked", true}}}}}, "GPU idle", "Waiting for jobs from Codex Cloud."},
  };
  for (const auto& c : cases) {
    std::string html = panels::idle_card(c.state);
    // The bracket before the title and the closing tag after it make the whole element text count,
    // not just a part.
    EXPECT_TRUE(has(html, ">" + c.title + "</b>")) << c.state.dump() << html;
    EXPECT_TRUE(has(html, ">" + c.line + "</small>")) << c.state.dump() << html;
  }
}

TEST(PanelsFormatTest, NowCardNamesTheDeviceTheJobRendersOn) {
  EXPECT_EQ(panels::now_id_line(job({{"device", "CPU"}})), "0123456789abcdef · CPU");
  EXPECT_EQ(panels::now_id_line(job({{"device", "OPTIX <RTX>"}})), "0123456789abcdef · OPTIX &lt;RTX&gt;");
  // Without a device the separator must go as well, leaving the bare id.
  EXPECT_EQ(panels::now_id_line(job({{"device", nullptr}})), "0123456789abcdef");
  EXPECT_EQ(panels::now_id_line(job({{"device", ""}})), "0123456789abcdef");
  struct Case {
    int done, total, percent;
  };
  // Here the share is rounded to the nearest whole number, so 2 of 3 gives 67, unlike the upload
  // share, which is cut. A total of 0 counts as 1, which makes 3 frames 300.
  for (const auto& c : {Case{0, 2, 0}, Case{1, 3, 33}, Case{2, 3, 67}, Case{3, 0, 300}}) {
    EXPECT_EQ(panels::percent_done(job({{"frames_done", c.done}, {"frames_total", c.total}})), c.percent);
  }
  // 2.25 is exact in binary, so this is a true tie, and it goes to the even digit: 2.2, not 2.3.
  EXPECT_EQ(panels::per_frame(job({{"avg_frame", 2.25}})), "2.2 s");
  EXPECT_EQ(panels::per_frame(job({{"avg_frame", nullptr}})), "—");
  EXPECT_TRUE(has(panels::now_chips(job({{"frame_end", 24}})), ">frames 1–24</span>"));
}

TEST(PanelsFormatTest, WorkerCardsAndSystemRowsReadTheState) {
  struct Case {
    Json worker;
    std::string word, sub, pill;
  };
  // An uptime of 3700 seconds is 1 h 1 min 40 s, and the seconds are dropped. With no uptime a
  // dash is shown. For a paused worker off_by chooses the sentence, while the word and the pill
  // stay the same.
  const Case cases[] = {
      {{{"enabled", true}, {"approval_required", true}, {"uptime", 3700}}, "Online", "Approval on · up 1h 1m",
       R"(<i class="dot g"></i>Online)"},
      {{{"enabled", true}, {"approval_required", false}}, "Online", "Auto-approve on · up —",
       R"(<i class="dot g"></i>Online)"},
      {{{"enabled", false}, {"off_by", "admin"}}, "Paused", "Switched off by admin CLI", R"(<i class="dot a"></i>Paused)"},
      {{{"enabled", false}, {"off_by", "dashboard"}}, "Paused", "Paused from dashboard", R"(<i class="dot a"></i>Paused)"},
  };
  for (const auto& c : cases) {
    Json state = {{"worker", c.worker}};
    EXPECT_EQ(panels::worker_word(state), c.word);
    EXPECT_EQ(panels::worker_sub(state), c.sub);
    EXPECT_EQ(panels::pill(state), c.pill);
  }
  // A rendering job turns "Online" into "Rendering" for a worker that is enabled.
  EXPECT_EQ(panels::worker_word({{"worker", {{"enabled", true}}}, {"jobs", {job({{"state", "rendering"}})}}}), "Rendering");
  EXPECT_EQ(panels::rendered_sub({{"stats", {{"done", 3}, {"render_seconds", 65}, {"success", 0.666}}}}),
            "3 jobs · 1m 5s GPU time · 67% ok");
  // A null success rate means there is nothing to rate, so that part is left out instead of
  // reading 0%.
  EXPECT_EQ(panels::rendered_sub({{"stats", {{"done", 0}, {"render_seconds", 0}, {"success", nullptr}}}}),
            "0 jobs · 0s GPU time");

  // The values need work before they are shown: the card name loses its maker's prefix, 449.6 W is
  // rounded to 450, the hours 22 to 6 cross midnight, and the relay address loses its scheme. The
  // relay is configured but not connected, which must read as reconnecting and not as off.
  Json state = {{"gpu", {{"ok", true}, {"name", "NVIDIA GeForce RTX 4090"}, {"driver", "550"}, {"power_limit", 449.6},
                         {"other_apps", {"<game>", "obs"}}}},
                {"schedule", {{"enabled", true}, {"open", false}, {"start", 22}, {"end", 6}}},
                {"relay", {{"url", "https://relay.example/pc"}, {"connected", false}}},
                {"pc", "studio"}};
  std::string rows = panels::system_rows(state, true);
  for (const char* row : {"<span>GPU</span><b>RTX 4090</b>", "<span>Power limit</span><b>450 W</b>",
                          "<span>Other GPU apps</span><b>&lt;game&gt;, obs</b>",
                          "<span>Render hours</span><b>22:00–06:00 (closed now)</b>",
                          "<span>API</span><b>relay.example/pc/v1</b>", "<span>Relay</span><b>reconnecting…</b>",
                          "<span>This view</span><b>PC (trusted)</b>"}) {
    EXPECT_TRUE(has(rows, row)) << row << "\n" << rows;
  }
  EXPECT_EQ(panels::brand_line(state), "studio · RTX 4090");
  // With a relay its address is shown, and the host passed in is ignored.
  EXPECT_EQ(panels::host_line(state, "127.0.0.1:8"), "relay.example/pc");
  // When ok is false the name and power limit must not be shown, even though both are in the
  // record.
  Json unreadable = {{"gpu", {{"ok", false}, {"name", "x"}, {"power_limit", 100}}}};
  std::string dashes = panels::system_rows(unreadable, false);
  for (const char* row : {"<span>GPU</span><b>—</b>", "<span>Driver</span><b>—</b>", "<span>Power limit</span><b>—</b>",
                          "<span>Other GPU apps</span><b>none seen</b>", "<span>Render hours</span><b>Any time</b>",
                          "<span>API</span><b>local only</b>", "<span>Relay</span><b>off</b>",
                          "<span>This view</span><b>Remote, unlocked</b>"}) {
    EXPECT_TRUE(has(dashes, row)) << row << "\n" << dashes;
  }
  // Without a relay the line falls back to the host passed in.
  EXPECT_EQ(panels::host_line(unreadable, "127.0.0.1:8"), "127.0.0.1:8");
}

TEST(PanelsFormatTest, DrawerListsWhatTheStateKnowsAndOffersTheFramesOnlyWhenFinished) {
  // The job failed after one of its two frames, yet that frame is still worth fetching: the drawer
  // offers the download and the preview.
  Json failed = job({{"state", "failed"}, {"frames_done", 1}, {"has_preview", true}, {"error", "<crash>"},
                     {"requester", "app:<x>"}, {"device", "CPU"}, {"avg_frame", 1.234}});
  std::string html = panels::drawer_body(failed, true, "/api", dates);
  EXPECT_TRUE(has(html, R"(<a class="btn pri" href="/api/download/0123456789abcdef" download>)")) << html;
  EXPECT_TRUE(has(html, R"(<img src="/api/frame/0123456789abcdef?k=1" alt="Latest frame")")) << html;
  EXPECT_TRUE(has(html, ">Submitted</dt><dd")) << html;
  EXPECT_TRUE(has(html, ">T900 by app:&lt;x&gt;</dd>")) << html;
  // A time the record does not have keeps its row and shows a dash, while the row for a missing
  // scene is left out, as checked below.
  EXPECT_TRUE(has(html, ">Approved</dt><dd style=\"margin:0;overflow-wrap:anywhere\">—</dd>")) << html;
  // The drawer gives the average with two decimals, finer than the single one used on the card.
  EXPECT_TRUE(has(html, ">1.23 s avg</dd>")) << html;
  EXPECT_TRUE(has(html, ">CPU</dd>")) << html;
  EXPECT_TRUE(has(html, ">&lt;crash&gt;</dd>")) << html;
  EXPECT_FALSE(has(html, ">Scene</dt>")) << html;
  // The log element must come last and holds only a waiting text until it is filled.
  EXPECT_TRUE(html.ends_with(R"(<h2>Log</h2><pre class="log" id="dlog">Loading…</pre>)")) << html;

  // The two frames done must not bring a download link here, and with no has_preview there is no
  // image. The problem text comes from outside and is escaped.
  Json rejected = job({{"state", "rejected"}, {"frames_done", 2}, {"problems", {"<no camera>"}},
                       {"scene", {{"scene", "Main"}, {"objects", 4}, {"images", 0}, {"has_camera", false}}}});
  std::string refused = panels::drawer_body(rejected, false, "/api", dates);
  EXPECT_FALSE(has(refused, "download")) << refused;
  EXPECT_FALSE(has(refused, "<img")) << refused;
  EXPECT_TRUE(has(refused, R"(<h2>Why it was rejected</h2><div class="probs"><div>&lt;no camera&gt;</div></div>)"));
  // A count of 0 images is still written out, because zero is a known value and not a missing one.
  EXPECT_TRUE(has(refused, ">Main · 4 objects · 0 images · camera no</dd>")) << refused;
  EXPECT_TRUE(has(refused, ">—</dd>")) << refused;  // no device
  // Nothing to press: no empty buttons row.
  EXPECT_TRUE(refused.starts_with("<h2>Why")) << refused;
  EXPECT_TRUE(has(panels::drawer_head(job({{"filename", "<b>.blend"}})), R"(<b class="fname")"));
  EXPECT_TRUE(has(panels::drawer_head(job({{"filename", "<b>.blend"}})), "&lt;b&gt;.blend</b>"));
}

TEST(PanelsFormatTest, ActionsAskAndReportInTheirOwnWords) {
  // The questions are for the two actions that end a job, and the one for reject also warns that
  // the file goes. An action the functions do not know still gets a plain report, "Done".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"approve", "", "Approved, job queued"},
      {"reject", "Reject this job? Its .blend file will be deleted.", "Job rejected"},
      {"cancel", "Cancel this job?", "Job cancelled"},
      {"pause", "", "Worker paused"},
      {"resume", "", "Worker accepting jobs"},
      {"local_pause", "", "Pausing the render"},
      {"local_resume", "", "Resuming the render"},
      {"other", "", "Done"},
  };
  for (const auto& [action, question, done] : cases) {
    EXPECT_EQ(panels::action_question(action), question) << action;
    EXPECT_EQ(panels::action_done_text(action), done) << action;
  }
}

TEST(PanelsFormatTest, HandStartedRendersShowProgressAndTheirButton) {
  // The first render is running and has full figures. The second has no frame total and was asked
  // to pause, so it must do without a percentage and offer to resume.
  Json state = {{"local",
                 {{{"id", "my render"}, {"title", "<shot>"}, {"frames_total", 4}, {"frames_done", 1}, {"avg_frame", 12.4},
                   {"eta", 37}, {"has_preview", true}, {"stoppable", true}},
                  {{"id", "b"}, {"title", "b"}, {"pause_asked", true}, {"eta", 5}, {"stoppable", true}}}}};
  std::string html = panels::local_cards(state, true, "/api");
  EXPECT_TRUE(has(html, ">Rendering · 25%</div><div class=\"bar\"><i style=\"width:25%\"></i></div>")) << html;
  // The average is cut to whole seconds here, 12.4 to 12, and the time left comes straight from
  // eta.
  EXPECT_TRUE(has(html, "1 / 4 frames · 12 s per frame · about 37s left")) << html;
  EXPECT_TRUE(has(html, "&lt;shot&gt;")) << html;
  // The space in the id is encoded in the address but stays as it is in data-id on the button.
  EXPECT_TRUE(has(html, R"(src="/api/local-frame/my%20render?k=1")")) << html;
  EXPECT_TRUE(has(html, R"(data-act="local_pause" data-id="my render")")) << html;
  EXPECT_TRUE(has(html, ">Paused</div><small")) << html;
  EXPECT_TRUE(has(html, ">Frame count unknown</small>")) << html;
  EXPECT_TRUE(has(html, R"(class="btn pri" data-act="local_resume")")) << html;
  // With the second argument false the same two renders get no buttons, although both are
  // stoppable.
  EXPECT_FALSE(has(panels::local_cards(state, false, "/api"), "data-act")) << html;
}

}  // namespace
