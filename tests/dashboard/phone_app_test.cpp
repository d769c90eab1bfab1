// The phone app's routes through the API router as relayed requests: which
// caller each route lets in, pairing with its failed-try count, and the
// phone's status document built from jobs on disk.
#include <gtest/gtest.h>

#include "access/pairing.h"
#include "dashboard/app_status.h"
#include "jobs/api.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "relay/devices.h"
#include "support/job_api_world.h"
#include "support/files.h"

namespace {

// The defaults describe the usual call, a JSON request through the relay, so the tables name the
// last two fields only where they differ.
struct Call {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;  // the whole header value; none when empty
  bool relayed = true;
  std::string content_type = "application/json";
};

// Hands the request straight to the router, with no socket between. The target is split at its
// question mark, so "chunk?offset=0" becomes a path ending in "chunk" and the query "offset=0";
// without a question mark the whole text is the path.
HttpResponse call(const Call& c) {
  HttpRequest request;
  request.method = c.method;
  auto question = c.path.find('?');
  request.path = c.path.substr(0, question);
  if (question != std::string::npos) request.query = c.path.substr(question + 1);
  request.body = c.body;
  request.via_relay = c.relayed;
  // The client address is the same for every call, so the wrong pairing codes of one test all come
  // from one client.
  request.headers["cf-connecting-ip"] = "203.0.113.9";
  if (!c.authorization.empty()) request.headers["authorization"] = c.authorization;
  if (!c.content_type.empty()) request.headers["content-type"] = c.content_type;
  // A direct call carries an assertion that is no valid JWT, which is why the table expects 403
  // for it even with a good phone token.
  if (!c.relayed) request.headers["cf-access-jwt-assertion"] = "x";
  return route_api_request(request);
}

// A body that is not text gives a null Json, and text that does not parse gives a discarded value
// instead of an exception. The helper can therefore be used in the failure message of any
// response.
Json body_of(const HttpResponse& response) {
  const auto* text = std::get_if<std::string>(&response.body);
  return text ? Json::parse(*text, nullptr, false) : Json();
}
std::string error_of(const HttpResponse& response) { return json_str(body_of(response), "error"); }
bool has_header(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return true;
  }
  return false;
}

const std::string job_id = "00000000000000a1";

// Each test gets a new world, one paired phone and one job that waits for approval and has no
// frames yet. The world is a member and so exists before SetUp pairs the phone in it.
class PhoneAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = pair_device("Pixel");
    world_.put_job({{"id", job_id},
                    {"state", "awaiting_approval"},
                    {"created", 100.0},
                    {"requester", "key:laptop"},
                    {"settings", {{"filename", "a.blend"}, {"frame_start", 1}, {"frame_end", 2}}}});
  }
  std::string bearer() const { return "Bearer " + token_; }

  // The relay's name, "studio", is what a newly paired phone is later told as the name of its PC.
  JobApiWorld world_{Json::object(), Json{{"relay", {{"url", "http://127.0.0.1:9"}, {"name", "studio"}}}}};
  std::string token_;
};

// The token is checked before the route: the unknown path "nothing" gives 401 without a token and
// 404 with one, so a caller who is not paired cannot tell which routes exist. One token is used
// for the whole table and must go on working after all the refused calls.
TEST_F(PhoneAppTest, EachRouteAdmitsOnlyAPairedPhoneThroughTheRelay) {
  const std::string none;
  const std::string paired = bearer();
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string error;  // "" when the answer is no error
  };
  const Case cases[] = {
      // Directly on the API port the assertion is checked first; the router's own
      // refusal of phone paths off the relay is in DashboardRouterTest.
      {"direct with a bad assertion", {"GET", "/dashboard/api/app/state", "", paired, false}, 403, "forbidden"},
      {"pairing directly with a bad assertion", {"POST", "/dashboard/api/app/pair", "{}", none, false}, 403, "forbidden"},
      {"no token", {"GET", "/dashboard/api/app/state", "", none}, 401, "This phone is not paired any more."},
      {"unknown token",
       {"GET", "/dashboard/api/app/state", "", "Bearer za_" + std::string(43, 'x')},
       401,
       "This phone is not paired any more."},
      {"token without Bearer",
       {"GET", "/dashboard/api/app/state", "", token_},
       401,
       "This phone is not paired any more."},
      {"API key style token",
       {"GET", "/dashboard/api/app/state", "", "Bearer zg_abc"},
       401,
       "This phone is not paired any more."},
      {"unknown route needs the token first",
       {"GET", "/dashboard/api/app/nothing", "", none},
       401,
       "This phone is not paired any more."},
      {"state", {"GET", "/dashboard/api/app/state", "", paired}, 200, ""},
      {"state with a fourth segment", {"GET", "/dashboard/api/app/state/x", "", paired}, 404, "not found"},
      {"unknown GET", {"GET", "/dashboard/api/app/nothing", "", paired}, 404, "not found"},
      {"GET pair is no route", {"GET", "/dashboard/api/app/pair", "", paired}, 404, "not found"},
      {"download of a bad id", {"GET", "/dashboard/api/app/download/zz", "", paired}, 404, "not found"},
      {"download before the frames", {"GET", "/dashboard/api/app/download/" + job_id, "", paired}, 409, ""},
      {"frame without frames", {"GET", "/dashboard/api/app/frame/" + job_id, "", paired}, 404, "no frames"},
      {"chunk without a job",
       {"POST", "/dashboard/api/app/upload/chunk?offset=0", "abc", paired, true, ""},
       400,
       "bad job"},
      {"chunk with a bad job",
       {"POST", "/dashboard/api/app/upload/chunk?job=../x", "abc", paired},
       400,
       "bad job"},
      {"bad JSON body", {"POST", "/dashboard/api/app/action", "{", paired}, 400, ""},
      {"body not JSON typed", {"POST", "/dashboard/api/app/test", "{}", paired, true, "text/plain"}, 400, ""},
      {"test with nobody to reach", {"POST", "/dashboard/api/app/test", "{}", paired}, 200, ""},
      {"action on an unknown job",
       {"POST", "/dashboard/api/app/action", R"({"action":"approve","job_id":"00000000000000ff"})", paired},
       404,
       ""},
      {"complete of a bad id",
       {"POST", "/dashboard/api/app/upload/complete", R"({"id":"../x"})", paired},
       404,
       "not found"},
      {"unknown POST", {"POST", "/dashboard/api/app/upload/other", "{}", paired}, 404, "not found"},
      {"POST with five segments",
       {"POST", "/dashboard/api/app/upload/start/x", "{}", paired},
       404,
       "not found"},
  };
  for (const auto& c : cases) {
    HttpResponse response = call(c.call);
    EXPECT_EQ(response.status, c.status) << c.name << " " << body_of(response);
    // An empty error in a failing case only means that its wording is left open. The check below
    // still wants some text for every status from 400 up, as with the 409 for a download before
    // the frames.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(response), c.error) << c.name;
    }
    if (c.status >= 400) {
      EXPECT_FALSE(error_of(response).empty()) << c.name;
    }
    // A refused token is named as such, so that the app knows to pair again.
    std::string challenge;
    // The challenge starts out empty for each case and stays so when the header is absent, which
    // is what every status but 401 must give.
    for (const auto& [key, value] : response.headers) {
      if (key == "WWW-Authenticate") challenge = value;
    }
    bool token_given = c.call.authorization.starts_with("Bearer ");
    // There are three outcomes: nothing unless the status is 401, the invalid_token form when the
    // header began with "Bearer ", and a plain "Bearer" otherwise. A token sent without its scheme
    // counts as none given, while "Bearer zg_abc" counts as a refused one.
    EXPECT_EQ(challenge, c.status != 401 ? "" : token_given ? "Bearer error=\"invalid_token\"" : "Bearer") << c.name;
    // Only the latest frame comes with the dashboard's browser headers.
    EXPECT_EQ(has_header(response, "X-Frame-Options"), c.call.path.find("/frame/") != std::string::npos) << c.name;
  }
  // The table looks only at this route's status; its body is compared here.
  EXPECT_EQ(body_of(call({"POST", "/dashboard/api/app/test", "{}", paired})), (Json{{"ok", true}}));
}

TEST_F(PhoneAppTest, FramesAndArchiveOfAFinishedJob) {
  const std::string done = "00000000000000d1";
  world_.put_job({{"id", done}, {"state", "done"}, {"created", 50.0}, {"settings", Json::object()}});
  fs::create_directories(job_dir(done) / "frames");
  write_bytes(job_dir(done) / "frames" / "f_000001.png", "first");
  write_bytes(job_dir(done) / "frames" / "f_000002.png", "second");
  // With two frames in the folder, the one with the higher number is the latest and is the one
  // sent.
  HttpResponse frame = call({"GET", "/dashboard/api/app/frame/" + done, "", bearer()});
  ASSERT_EQ(frame.status, 200);
  EXPECT_EQ(std::get<std::string>(frame.body), "second");

  // This request is built by hand because call() has no way to set a Range header.
  HttpRequest ranged;
  ranged.method = "GET";
  ranged.path = "/dashboard/api/app/download/" + done;
  ranged.via_relay = true;
  ranged.headers = {{"authorization", bearer()}, {"range", "bytes=0-3"}};
  HttpResponse piece = route_api_request(ranged);
  EXPECT_EQ(piece.status, 206);
  // The archive comes back as a range of a file and not as text. Both ends of "bytes=0-3" are
  // included, so the length is 3 - 0 + 1 = 4.
  const auto* range = std::get_if<FileRange>(&piece.body);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->offset, 0u);
  EXPECT_EQ(range->length, 4u);
}

// Follows one client through a good pairing, a second use of the same code and further wrong ones.
// The order matters, because the count carries over from call to call.
TEST_F(PhoneAppTest, PairingUsesTheLinkOnceAndCountsWrongCodes) {
  const std::string code = create_pairing_link().value();
  const Json named = {{"pair", code}, {"name", "Galaxy"}};
  HttpResponse paired = call({"POST", "/dashboard/api/app/pair", named.dump()});
  ASSERT_EQ(paired.status, 200) << body_of(paired);
  Json answer = body_of(paired);
  EXPECT_EQ(answer["pc"], "studio");
  std::string token = json_str(answer, "token");
  EXPECT_TRUE(token.starts_with("za_")) << answer;
  EXPECT_EQ(call({"GET", "/dashboard/api/app/state", "", "Bearer " + token}).status, 200);
  // One is the phone paired in SetUp, the other the Galaxy.
  EXPECT_EQ(list_devices().size(), 2u);
  EXPECT_FALSE(has_header(paired, "X-Frame-Options"));

  const std::string expired = "This pairing link has expired. On the PC, press Pair a phone again.";
  // A code that has been used is treated like a wrong one. It is the first of the five wrong
  // tries, and the four in the loop below make up the rest.
  HttpResponse again = call({"POST", "/dashboard/api/app/pair", named.dump()});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(error_of(again), expired);
  // A body that is no JSON is refused before any code is looked at, and is not among the five.
  EXPECT_EQ(call({"POST", "/dashboard/api/app/pair", "{"}).status, 400);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call({"POST", "/dashboard/api/app/pair", R"({"pair":"wrong"})"}).status, 403) << i;
  }
  // Five wrong codes: this client waits, even with a live code.
  const std::string fresh = create_pairing_link().value();
  // The code is new and unused, so only the count of earlier tries can explain the 429.
  HttpResponse locked = call({"POST", "/dashboard/api/app/pair", Json{{"pair", fresh}}.dump()});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error_of(locked), "Too many tries. Wait a few minutes.");
  // The refused try must not have added a phone.
  EXPECT_EQ(list_devices().size(), 2u);
}

// The request names no device; the phone to remove is the one whose token was sent. That token
// must stop working at once while the other phone's stays good.
TEST_F(PhoneAppTest, UnpairRemovesOnlyTheCallingPhone) {
  std::string other = pair_device("Tablet");
  EXPECT_EQ(body_of(call({"POST", "/dashboard/api/app/unpair", "{}", bearer()})), (Json{{"ok", true}}));
  EXPECT_EQ(call({"GET", "/dashboard/api/app/state", "", bearer()}).status, 401);
  EXPECT_EQ(call({"GET", "/dashboard/api/app/state", "", "Bearer " + other}).status, 200);
  ASSERT_EQ(list_devices().size(), 1u);
  EXPECT_EQ(list_devices()[0]["name"], "Tablet");
}

// The name comes from the device that the token belongs to, not from the request. It is written in
// two forms: "app on Pixel" for who approved a job and "app:Pixel" for who submitted one.
TEST_F(PhoneAppTest, SubmissionAndApprovalCarryThePhonesName) {
  HttpResponse approved = call({"POST", "/dashboard/api/app/action",
                                Json{{"action", "approve"}, {"job_id", job_id}}.dump(), bearer()});
  ASSERT_EQ(approved.status, 200) << body_of(approved);
  EXPECT_EQ(world_.job(job_id)["approved_via"], "app on Pixel");

  HttpResponse started = call(
      {"POST", "/dashboard/api/app/upload/start", world_.submission("BLENDER-v304abc").dump(), bearer()});
  ASSERT_EQ(started.status, 201) << body_of(started);
  std::string id = json_str(body_of(started), "job_id");
  EXPECT_EQ(world_.job(id)["requester"], "app:Pixel");
  // The whole file goes up as one chunk at offset 0. The body is raw bytes, and the job and offset
  // are in the query since there is no JSON to hold them.
  HttpResponse chunk = call({"POST", "/dashboard/api/app/upload/chunk?job=" + id + "&offset=0",
                             "BLENDER-v304abc", bearer(), true, "application/octet-stream"});
  EXPECT_EQ(chunk.status, 200) << body_of(chunk);
  HttpResponse complete =
      call({"POST", "/dashboard/api/app/upload/complete", Json{{"id", id}}.dump(), bearer()});
  EXPECT_EQ(complete.status, 200) << body_of(complete);
  // Completing an upload does not make the job ready to render; it is being validated first.
  EXPECT_EQ(world_.job(id)["state"], "validating") << world_.job(id);
}

class AppStatusTest : public ::testing::Test {
 protected:
  JobApiWorld world_;
};

TEST_F(AppStatusTest, KeepsTheSixtyNewestJobsWithEveryKey) {
  // 37 and 75 have no common factor, so i * 37 % 75 takes each value from 0 to 74 once: 0, 37, 74,
  // 36 and so on. The creation times are thus all different, 1000 to 1074, but not in the order of
  // the ids.
  for (int i = 0; i < 75; ++i) {
    // Sixteen hexadecimal digits and the closing zero byte.
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i + 1);
    // Out of order on disk; each job lacks eta and error.
    world_.put_job(
        {{"id", id}, {"state", "done"}, {"created", 1000.0 + (i * 37) % 75}, {"settings", Json::object()}});
  }
  Json status = app_status();
  ASSERT_EQ(status["jobs"].size(), 60u);
  // Newest first, 60 jobs run from 1074 down to 1015, so the fifteen from 1000 to 1014 are the
  // ones left out.
  EXPECT_EQ(status["jobs"][0]["created"], 1074.0);
  EXPECT_EQ(status["jobs"][59]["created"], 1015.0);
  for (size_t i = 1; i < 60; ++i) {
    EXPECT_GT(status["jobs"][i - 1]["created"].get<double>(), status["jobs"][i]["created"].get<double>());
  }
  const Json& job = status["jobs"][0];
  // The stored job has only four keys, yet its entry has the full set. What the job lacks is
  // present as null, so a reader can count on every key.
  EXPECT_EQ(job.size(), 22u);
  EXPECT_TRUE(job.contains("eta") && job["eta"].is_null()) << job;
  EXPECT_TRUE(job.contains("error") && job["error"].is_null()) << job;
  EXPECT_TRUE(job["id"].is_string());

  std::vector<std::string> keys;
  // The expected list is in alphabetical order, the order in which the object hands out its items.
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "gpu", "jobs", "name", "notify_finished", "now", "pc",
                                            "stats", "worker"}));
  EXPECT_EQ(status["gpu"].size(), 8u);
  EXPECT_EQ(status["disk"].size(), 2u);
  // The total counts every job on disk, including the fifteen that the list leaves out.
  EXPECT_EQ(status["stats"]["total"], 75);
}

// This world is set up without a relay, unlike that of PhoneAppTest, and its status has a null
// name. Notifications are on until a setting turns them off.
TEST_F(AppStatusTest, NameAndNotificationPreference) {
  Json status = app_status();
  EXPECT_TRUE(status["name"].is_null());
  EXPECT_EQ(status["notify_finished"], true);
  ASSERT_EQ(apply_settings({{"notify_finished", false}}, "test"), std::vector<std::string>{});
  // The status is built anew here and must show the change without a restart.
  EXPECT_EQ(app_status()["notify_finished"], false);
}

TEST(PickKeysTest, CopiesWholeValuesAndFillsNull) {
  const std::vector<std::string> gpu = {"ok",    "name",        "util",     "temp",
                                        "power", "power_limit", "mem_used", "mem_total"};
  // The source has one key that was not asked for and lacks four that were, the two power values
  // and the two memory values. The first must be dropped and the others come out as null.
  Json source = {
      {"ok", true}, {"name", "RTX"}, {"util", 40}, {"other_apps", {{"x", 1}}}, {"temp", {{"a", {1, 2}}}}};
  Json picked = pick_keys(source, gpu);
  EXPECT_EQ(picked.size(), 8u);
  EXPECT_FALSE(picked.contains("other_apps"));
  EXPECT_EQ(picked["temp"], (Json{{"a", {1, 2}}}));
  EXPECT_TRUE(picked["mem_total"].is_null());
  // A source that is null, an array or a string is treated like an object with no keys: the result
  // still has all eight, each null.
  for (const Json& not_object : {Json(), Json::array({1}), Json("gpu")}) {
    Json empty = pick_keys(not_object, gpu);
    EXPECT_EQ(empty.size(), 8u);
    for (const auto& [key, value] : empty.items()) EXPECT_TRUE(value.is_null()) << key;
  }
}

}  // namespace
