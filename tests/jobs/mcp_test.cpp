/*
 * Drives the MCP endpoint from the HTTP request down to the job store, on a temporary folder with
 * a freshly made API key. A JSON-RPC message is posted to /mcp through the ordinary API router,
 * and a tool's own JSON comes back as text inside the result, so it is parsed twice. The installed
 * app state and its folders are shared by the calls within a test: a job must be submitted before
 * its id can be used by the others. No renderer runs here, so tests write frame files straight
 * into the job's folder.
 */
#include "jobs/mcp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "access/auth.h"
#include "jobs/api.h"
#include "jobs/prefs.h"
#include "monitor/sysmon.h"
#include "runtime/app.h"
#include "support/temp_dir.h"

namespace {

// The helpers build on each other: tool uses call, call uses post, and tool_value opens what tool
// returns. Use post directly for answers that are not 200 or have no JSON body.
class McpTest : public ::testing::Test {
 protected:
  // The state is built here and not in a constructor because a derived fixture sets base_ in its
  // own constructor, which runs after this class is constructed but before SetUp.
  void SetUp() override {
    // The limits are wide enough for the small jobs below, and a free-disk minimum of 0 keeps the
    // tests independent of the machine's disk.
    Json config = {{"root", dir_.path().string()},
                   {"limits",
                    {{"frame_min", 0},
                     {"frame_max", 1000},
                     {"res_min", 16},
                     {"res_max_x", 4096},
                     {"res_max_y", 4096},
                     {"samples_min", 1},
                     {"samples_max", 1024},
                     {"min_free_disk_bytes", 0}}}};
    if (!base_.empty()) config["relay"] = {{"url", "wss://relay.example"}, {"name", "pc"}};
    auto state = make_app_state(config, dir_.path() / "scripts");
    // The folders are created while state still owns the app state; the install call below takes
    // it over.
    fs::create_directories(state->jobs);
    fs::create_directories(state->logs);
    install_app_state_for_tests(std::move(state));
    // Settings are loaded into the installed state, so this has to follow the install.
    load_settings_at_startup();
    auto key = create_api_key("laptop");
    // A failed assertion here makes the test framework skip the test body, so no test runs with an
    // empty key.
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = *key;
  }

  // POST /mcp as the relay hands it over, with the API key.
  HttpResponse post(const std::string& body, const std::string& key) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/mcp";
    request.body = body;
    request.via_relay = true;
    // An empty key leaves the header out altogether, which is a different case from sending a
    // wrong key.
    if (!key.empty()) request.headers["authorization"] = "Bearer " + key;
    return route_api_request(request);
  }
  // Suits messages that get an answer. A notification returns 202 with an empty body, which would
  // fail the status check and then throw in the parser.
  Json call(const Json& message) {
    HttpResponse answer = post(message.dump(), key_);
    EXPECT_EQ(answer.status, 200);
    return Json::parse(std::get<std::string>(answer.body));
  }
  // The result of tools/call for one tool.
  Json tool(const std::string& name, const Json& arguments) {
    // A protocol error has no "result", so this gives null for one; tests of such errors use call
    // and read "error" instead.
    return call({{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", arguments}}}})["result"];
  }
  // The handler's JSON carried as text inside a handler-form result.
  static Json tool_value(const Json& result) {
    // Refusals by a handler have the same shape, so this reads them too. The result must have a
    // text entry first: the image answer and the plain sentences of get_frame cannot be read this
    // way.
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }

  // Registers a job and returns its id without uploading anything. Size and hash are taken from
  // the real bytes, so a test can later send the same bytes and complete the upload.
  std::string submit(const std::string& bytes) {
    Json result = tool("submit_job", {{"filename", "cube.blend"},
                                      {"size", bytes.size()},
                                      {"sha256", sha256_hex(bytes)},
                                      {"frame_start", 1},
                                      {"frame_end", 2},
                                      {"resolution_x", 64},
                                      {"resolution_y", 64},
                                      {"samples", 4}});
    EXPECT_EQ(result["isError"], false) << result;
    return json_str(tool_value(result), "job_id");
  }
  // Creates the folder when it is absent, so a frame can be written for a job that has never
  // rendered.
  fs::path frames_of(const std::string& id) {
    fs::path frames = app().jobs / id / "frames";
    fs::create_directories(frames);
    return frames;
  }

  TempDir dir_;
  // Any non-empty text turns on the relay part of the configuration; the text itself is not used
  // as an address.
  std::string base_;
  std::string key_;
};

const Json ping = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}};
// It has no id, and that is what makes it a notification that gets no answer.
const Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

TEST_F(McpTest, BatchesAndNotifications) {
  // Four inputs that leave nothing to answer: an empty batch, a batch of notifications, a lone
  // notification, and a request whose id is null, which is treated like a missing id.
  for (const Json& silent : {Json::array(), Json::array({notification, notification}), notification,
                             Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "ping"}}}) {
    HttpResponse answer = post(silent.dump(), key_);
    EXPECT_EQ(answer.status, 202) << silent;
    EXPECT_EQ(std::get<std::string>(answer.body), "");
    EXPECT_EQ(answer.headers, (decltype(answer.headers){{"Content-Type", "application/json"}}));
  }
  Json text_id = ping;
  // The id may be any JSON value, here an object, and must come back unchanged.
  text_id["id"] = {{"any", "value"}};
  // Three messages give two answers, in the order of the requests, because the notification in the
  // middle adds nothing.
  EXPECT_EQ(call(Json::array({ping, notification, text_id})),
            Json::array({{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}},
                         {{"jsonrpc", "2.0"}, {"id", {{"any", "value"}}}, {"result", Json::object()}}}));
  // A batch of one is still answered with an array, while the same message sent alone gets a plain
  // object.
  EXPECT_EQ(call(Json::array({ping})).size(), 1u);
  EXPECT_EQ(call(ping)["id"], 7);
}

TEST_F(McpTest, ProtocolErrors) {
  // The id is null even for the inputs below that carry id 5: an invalid request does not get its
  // id back.
  const Json invalid = {
      {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "invalid request"}}}};
  // A number, an empty object, a wrong protocol version and a missing one. Each is sent in a
  // batch, so the error appears as an entry of the answer array.
  for (const Json& bad : {Json(3), Json::object(), Json{{"jsonrpc", "1.0"}, {"id", 5}, {"method", "ping"}},
                          Json{{"id", 5}, {"method", "ping"}}}) {
    EXPECT_EQ(call(Json::array({bad}))[0], invalid) << bad;
  }
  auto error_of = [&](Json message) { return call(message)["error"]; };
  EXPECT_EQ(error_of({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "resources/list"}}),
            (Json{{"code", -32601}, {"message", "method not found"}}));
  // A method that is not text counts as unknown, not as an invalid request.
  EXPECT_EQ(error_of({{"jsonrpc", "2.0"}, {"id", 1}, {"method", 5}})["code"], -32601);
  const Json unknown_tool = {{"code", -32602}, {"message", "unknown tool"}};
  EXPECT_EQ(error_of({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "rm"}}}}),
            unknown_tool);
  // The tool exists, but arguments that are an array or text get the same error as an unknown
  // name.
  for (const Json& arguments : {Json::array(), Json("text")}) {
    EXPECT_EQ(error_of({{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "list_jobs"}, {"arguments", arguments}}}}),
              unknown_tool);
  }
  // Null arguments are accepted and stand for none.
  EXPECT_EQ(tool("list_jobs", nullptr)["isError"], false);
}

TEST_F(McpTest, TransportRefusals) {
  // A missing key and a wrong key are refused alike, before the message gets an answer.
  EXPECT_EQ(post(ping.dump(), "").status, 401);
  EXPECT_EQ(post(ping.dump(), "zg_wrong").status, 401);
  // With a valid key, a body that is empty or does not parse fails as HTTP 400 and not as a
  // JSON-RPC error.
  EXPECT_EQ(post("", key_).status, 400);
  EXPECT_EQ(post("{", key_).status, 400);
}

TEST_F(McpTest, InitializeAndToolsList) {
  // Null means that "params" is left out of the message, not sent as null.
  auto version = [&](const Json& params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
    if (!params.is_null()) message["params"] = params;
    return call(message)["result"]["protocolVersion"];
  };
  // A supported version is echoed back. An unknown one, a number or no version at all gets
  // 2025-06-18 instead.
  EXPECT_EQ(version({{"protocolVersion", "2024-11-05"}}), "2024-11-05");
  EXPECT_EQ(version({{"protocolVersion", "2025-03-26"}}), "2025-03-26");
  EXPECT_EQ(version({{"protocolVersion", "2099-01-01"}}), "2025-06-18");
  EXPECT_EQ(version({{"protocolVersion", 2024}}), "2025-06-18");
  EXPECT_EQ(version(nullptr), "2025-06-18");
  Json result = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}})["result"];
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "velmor"}, {"version", "3.0.0"}}));
  EXPECT_EQ(result["capabilities"], (Json{{"tools", Json::object()}}));

  Json tools = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["name"]);
  // The order is part of the check, and the index-based lookups below rely on it: 0 is gpu_status,
  // 2 is submit_job and 3 is upload_chunk.
  EXPECT_EQ(names, (std::vector<std::string>{"gpu_status", "list_jobs", "submit_job", "upload_chunk",
                                             "complete_upload", "job_status", "cancel_job", "get_frame"}));
  EXPECT_EQ(tools[0]["inputSchema"], (Json{{"type", "object"},
                                           {"properties", Json::object()},
                                           {"required", Json::array()},
                                           {"additionalProperties", false}}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], (Json{"job_id", "offset", "data_base64"}));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["offset"], (Json{{"type", "integer"}}));
  // These are the eight fields that submit sends.
  EXPECT_EQ(tools[2]["inputSchema"]["required"].size(), 8u);
}

TEST_F(McpTest, JobGoesThroughTheTools) {
  const std::string blend = "BLENDER-v300 scene bytes";
  std::string id = submit(blend);
  ASSERT_TRUE(is_job_id(id));
  EXPECT_EQ(tool_value(tool("job_status", {{"job_id", id}}))["state"], "uploading");

  // Base64 text comes in groups of four characters. This one has ten, so two padding signs are
  // missing and the piece is refused.
  Json missing_padding = tool("upload_chunk", {{"job_id", id}, {"offset", 0}, {"data_base64", "QkxFTkRFUg"}});
  EXPECT_EQ(missing_padding["isError"], true);
  EXPECT_EQ(tool_value(missing_padding), (Json{{"error", "data_base64 is not valid base64"}}));
  // A negative number, a fraction and a number written as text are answered as if no offset had
  // been given.
  for (const Json& offset : {Json(-1), Json(2.5), Json("0")}) {
    Json result =
        tool("upload_chunk", {{"job_id", id}, {"offset", offset}, {"data_base64", base64_encode("B")}});
    EXPECT_EQ(tool_value(result), (Json{{"error", "offset required"}})) << offset;
  }
  // Nothing has been stored yet, so the only offset accepted is 0. The answer names it, which lets
  // a client carry on from the right place; it also shows that the refused pieces above stored
  // nothing.
  Json mismatch =
      tool("upload_chunk", {{"job_id", id}, {"offset", 4}, {"data_base64", base64_encode(blend)}});
  EXPECT_EQ(tool_value(mismatch), (Json{{"error", "offset mismatch"}, {"expected_offset", 0}}));
  Json uploaded =
      tool("upload_chunk", {{"job_id", id}, {"offset", 0}, {"data_base64", base64_encode(blend)}});
  EXPECT_EQ(uploaded["isError"], false);
  // Both numbers are 24, the length of the text: the whole file arrived in one piece.
  EXPECT_EQ(tool_value(uploaded), (Json{{"received", blend.size()}, {"size", blend.size()}}));
  EXPECT_EQ(tool_value(tool("complete_upload", {{"job_id", id}})),
            (Json{{"job_id", id}, {"state", "validating"}}));

  Json listed = tool_value(tool("list_jobs", Json::object()));
  ASSERT_EQ(listed["jobs"].size(), 1u);
  EXPECT_EQ(listed["jobs"][0]["job_id"], id);
  EXPECT_EQ(listed["jobs"][0]["file"], "cube.blend");
  EXPECT_EQ(listed["jobs"][0]["state"], "validating");

  EXPECT_EQ(tool_value(tool("cancel_job", {{"job_id", id}})), (Json{{"job_id", id}, {"state", "cancelled"}}));
  // Cancelled is a final state, so a second cancel is an error that names the state and not a
  // silent success.
  Json again = tool("cancel_job", {{"job_id", id}});
  EXPECT_EQ(again["isError"], true);
  EXPECT_EQ(tool_value(again), (Json{{"error", "job is cancelled"}}));
  EXPECT_FALSE(tool_value(tool("job_status", {{"job_id", id}})).contains("download_url"));

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call. One frame is enough to offer a download, even for a cancelled job.
  std::ofstream(frames_of(id) / "f_000001.png") << "png";
  Json status = tool_value(tool("job_status", {{"job_id", id}}));
  EXPECT_EQ(status["download_ready"], true);
  // No relay is configured in this fixture, so the link is a bare path without a host.
  EXPECT_EQ(status["download_url"], "/v1/download/" + id + " (same Bearer key)");
}

TEST_F(McpTest, SubmitRefusalsAndBadJobIds) {
  // Most required fields are missing as well, yet the error must speak of the unknown one.
  Json extra = tool("submit_job", {{"filename", "a.blend"}, {"extra", 1}});
  EXPECT_EQ(extra["isError"], true);
  EXPECT_NE(json_str(tool_value(extra), "error").find("unknown"), std::string::npos) << extra;

  std::string id = submit("BLENDER");
  const Json no_such_job = {{"error", "no such job"}};
  // Capitals in the id, a well-formed id that no job has, a number and no id at all get one common
  // answer. The job submitted above shows that the store is not simply empty.
  for (const Json& arguments : {Json{{"job_id", "ABCDEF0123456789"}}, Json{{"job_id", "0000000000000000"}},
                                Json{{"job_id", 12}}, Json::object()}) {
    Json result = tool("job_status", arguments);
    EXPECT_EQ(result["isError"], true) << arguments;
    EXPECT_EQ(tool_value(result), no_such_job) << arguments;
  }
  fs::path off = app().control / "OFF";
  // SetUp does not create the control folder, and opening a file in a folder that is absent would
  // fail without a message.
  fs::create_directories(off.parent_path());
  std::ofstream(off) << "off";
  // The values lie within the limits from SetUp and the hash has the right length, so the switch
  // is the reason for the refusal.
  Json refused = tool("submit_job", {{"filename", "cube.blend"},
                                     {"size", 1},
                                     {"sha256", std::string(64, 'a')},
                                     {"frame_start", 1},
                                     {"frame_end", 1},
                                     {"resolution_x", 64},
                                     {"resolution_y", 64},
                                     {"samples", 4}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(tool_value(refused), (Json{{"error", "worker is switched off"}}));
}

TEST_F(McpTest, GetFrameShowsTheNewestFrame) {
  std::string id = submit("BLENDER");
  // The text is a plain sentence here, so whole results are compared rather than parsed.
  const Json no_frame = {{"content", Json::array({{{"type", "text"}, {"text", "no frame yet"}}})},
                         {"isError", true}};
  EXPECT_EQ(tool("get_frame", {{"job_id", id}}), no_frame);
  // An id of the wrong type also reads as "no frame yet", unlike job_status, which answers "no
  // such job".
  EXPECT_EQ(tool("get_frame", {{"job_id", 5}}), no_frame);
  fs::path frames = frames_of(id);
  std::ofstream(frames / "f_000001.png") << "old";
  // The size is exactly the limit, which still counts as small enough to show.
  std::ofstream(frames / "f_000002.png") << std::string(mcp_max_frame_bytes, 'p');
  Json image = tool("get_frame", {{"job_id", id}});
  EXPECT_FALSE(image.contains("isError"));
  EXPECT_EQ(image["content"][0]["type"], "image");
  EXPECT_EQ(image["content"][0]["mimeType"], "image/png");
  // The decoded size proves that the second frame was sent; the first has just 3 bytes.
  EXPECT_EQ(base64_decode(image["content"][0]["data"].get<std::string>()).value().size(),
            mcp_max_frame_bytes);
  // Append mode keeps the content and adds one byte, which takes the frame over the limit.
  std::ofstream(frames / "f_000002.png", std::ios::app) << "p";
  // The answer points to the download and does not fall back to the smaller, older frame. It has
  // no isError flag, so it is not reported as a failed call.
  EXPECT_EQ(
      tool("get_frame", {{"job_id", id}}),
      (Json{{"content",
             Json::array({{{"type", "text"},
                           {"text", "f_000002.png is too large to show; download /v1/download/" + id}}})}}));
}

TEST_F(McpTest, GpuStatusAddsTheGpuAndTheApprovalFlag) {
  // The sample leaves out power and memory on purpose; the answer must still have those keys, set
  // to null.
  monitor_history().store(Json::object(), {{"gpu", {{"name", "Test GPU"}, {"util", 40}, {"temp", 61}}}});
  // This has to come after SetUp, where the settings are loaded, so that it is the value in force
  // when the tool is called.
  app().require_local_approval = false;
  Json value = tool_value(tool("gpu_status", Json::object()));
  EXPECT_EQ(value["gpu"], (Json{{"name", "Test GPU"},
                                {"util", 40},
                                {"temp", 61},
                                {"power", nullptr},
                                {"mem_used", nullptr},
                                {"mem_total", nullptr}}));
  EXPECT_EQ(value["approval_required"], false);
  EXPECT_TRUE(value.contains("limits"));
  EXPECT_TRUE(value.contains("enabled"));
}

// Runs on the same setup with a relay configured, so that links are full addresses.
class McpRelayTest : public McpTest {
 protected:
  McpRelayTest() { base_ = "set"; }
};

TEST_F(McpRelayTest, LinksUseThePublicAddress) {
  // The address is taken from the running state, so the test does not depend on how it is derived
  // from the relay settings.
  std::string base = relay_public_url();
  ASSERT_FALSE(base.empty());
  Json result = tool("submit_job", {{"filename", "cube.blend"},
                                    {"size", 7},
                                    {"sha256", sha256_hex("BLENDER")},
                                    {"frame_start", 1},
                                    {"frame_end", 1},
                                    {"resolution_x", 64},
                                    {"resolution_y", 64},
                                    {"samples", 4}});
  Json value = tool_value(result);
  // The path is joined directly, so the public address must not end in a slash. The link is for
  // the first piece, hence offset 0.
  EXPECT_EQ(value["upload_url"],
            base + "/v1/submit/" + json_str(value, "job_id") + "/chunk?offset=0 (HTTP PUT, same Bearer key)");
}

}  // namespace
