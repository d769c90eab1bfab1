/*
 * Exercises the worker's side of the relay: joining request pieces, deciding what may pass,
 * answering, and cutting answers into frames. The first tests feed a RequestAssembly by hand,
 * where a call returns the joined request once a piece marked last completes it and an empty
 * result otherwise. The admission tests call the filters for targets, request headers and answer
 * headers directly. The fixture tests run against a JobApiWorld and follow a request head through
 * the router into a RelayedAnswer, then through a RelayQueue as encoded frames that are decoded
 * again.
 */
#include "relay/requests.h"

#include <gtest/gtest.h>

#include <fstream>

#include "access/auth.h"
#include "jobs/jobs.h"
#include "os/file.h"
#include "relay/protocol.h"
#include "relay/queue.h"
#include "support/job_api_world.h"

namespace {

// `last` is a bool here, so it becomes a JSON true or false; tests that need another type for it
// build the header by hand.
Json piece(const Json& id, int index, bool last) { return Json{{"id", id}, {"i", index}, {"last", last}}; }

// Method and path travel with index 0. Later pieces carry just id, index and `last`, so the joined
// request's head has to come from this one.
Json first_piece(const Json& id, bool last) {
  Json header = piece(id, 0, last);
  header["method"] = "POST";
  header["path"] = "/v1/submit";
  return header;
}

TEST(RelayAssemblyTest, PiecesJoinInOrderAndInterleave) {
  RequestAssembly assembly;
  EXPECT_FALSE(assembly.add_piece(first_piece("a", false), "12"));
  EXPECT_FALSE(assembly.add_piece(first_piece("b", false), "x"));
  EXPECT_FALSE(assembly.add_piece(piece("a", 1, false), "34"));
  // Completing "b" must leave "a" untouched: its pieces "12" and "34" stay stored while "x" + "y"
  // is handed out.
  auto b = assembly.add_piece(piece("b", 1, true), "y");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "xy");
  EXPECT_EQ(b->head["path"], "/v1/submit");
  // `last` counts only as the JSON value true.
  EXPECT_FALSE(assembly.add_piece(Json{{"id", "a"}, {"i", 2}, {"last", 1}}, "5"));
  // Index 2.7 follows a piece with index 2 and is still appended, giving 12 + 34 + 5 + 6. A
  // nonzero index is thus not held to an exact sequence; pieces join in order of arrival.
  auto a = assembly.add_piece(Json{{"id", "a"}, {"i", 2.7}, {"last", true}}, "6");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "123456");
  EXPECT_EQ(assembly.assembling(), 0u);
}

TEST(RelayAssemblyTest, IndexZeroRestartsAndLatePiecesAreIgnored) {
  RequestAssembly assembly;
  // Nothing was begun under this id, so even a last piece yields no request.
  EXPECT_FALSE(assembly.add_piece(piece("gone", 1, true), "late"));
  EXPECT_FALSE(assembly.add_piece(first_piece("a", false), "old"));
  // A missing or non-numeric index counts as a first piece; 0.5 too.
  EXPECT_FALSE(assembly.add_piece(Json{{"id", "a"}, {"i", "1"}}, "new"));
  // The body is "!" alone: "new" had thrown away "old", and this piece, counted as a first one,
  // throws away "new" and completes at once.
  auto whole = assembly.add_piece(Json{{"id", "a"}, {"i", 0.5}, {"last", true}}, "!");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "!");
}

TEST(RelayAssemblyTest, PiecesWithoutATextIdAreDroppedAndNeverShareARequest) {
  RequestAssembly assembly;
  // Ids of other JSON types must not be turned into text, or different requests could end up under
  // one key. Each id is tried both as an unfinished piece and as a complete request.
  for (const Json& id : {Json(101), Json(202), Json(""), Json(nullptr), Json(true), Json::array({"a"}),
                         Json::object({{"a", 1}}), Json(1.5)}) {
    EXPECT_FALSE(relay_request_id_usable(first_piece(id, true))) << id;
    EXPECT_FALSE(assembly.add_piece(first_piece(id, false), "part of " + id.dump()));
    EXPECT_FALSE(assembly.add_piece(first_piece(id, true), "whole " + id.dump())) << id;
  }
  EXPECT_FALSE(relay_request_id_usable(Json{{"i", 0}}));
  EXPECT_EQ(assembly.assembling(), 0u);
  // The text "101" is a request of its own, not the number's.
  EXPECT_FALSE(assembly.add_piece(first_piece("101", false), "text "));
  // Had the number 101 been matched to the text "101", this last piece would have ended that
  // request as "text number". It is dropped, and the text request goes on to "text only".
  EXPECT_FALSE(assembly.add_piece(piece(101, 1, true), "number"));
  auto text = assembly.add_piece(piece("101", 1, true), "only");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->id, "101");
  EXPECT_EQ(text->body, "text only");
}

TEST(RelayAssemblyTest, LimitsDropEveryRequestBeingAssembled) {
  RequestAssembly assembly;
  // Empty bodies keep the size limit out of play, so the number of open requests alone decides
  // here.
  for (int n = 0; n < 60; ++n) EXPECT_FALSE(assembly.add_piece(first_piece("r" + std::to_string(n), false), ""));
  EXPECT_EQ(assembly.assembling(), 60u);
  // The 61st request is complete in itself, yet it is refused and takes the 60 open ones with it.
  EXPECT_FALSE(assembly.add_piece(first_piece("r60", true), ""));
  EXPECT_EQ(assembly.assembling(), 0u);

  std::string half(max_relayed_request_body / 2, 'x');
  EXPECT_FALSE(assembly.add_piece(first_piece("big", false), half));
  // Two halves add up to exactly max_relayed_request_body, which still passes; the limit is
  // inclusive.
  auto exact = assembly.add_piece(piece("big", 1, true), half);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), max_relayed_request_body);

  EXPECT_FALSE(assembly.add_piece(first_piece("other", false), "o"));
  EXPECT_FALSE(assembly.add_piece(first_piece("big", false), half));
  // One byte over the limit. The small request "other" is lost as well, which the count of 0
  // afterwards shows.
  EXPECT_FALSE(assembly.add_piece(piece("big", 1, true), half + "!"));
  EXPECT_EQ(assembly.assembling(), 0u);
}

TEST(RelayAdmissionTest, OnlyTheRouteFamiliesWithCleanTargets) {
  // A method and raw target as a relayed head would carry them, with the expected decision. Near
  // misses sit beside admitted forms: "/mcpx" passes and "/mc" does not, "/oauth/token" passes and
  // "/oauth" does not, and lower-case "get" is refused.
  struct Case {
    const char* method;
    const char* target;
    bool admitted;
  } cases[] = {
      {"GET", "/v1/status", true},
      {"PUT", "/v1/submit/0123456789abcdef/chunk?offset=0", true},
      {"POST", "/mcpx", true},
      {"POST", "/mc", false},
      {"GET", "/dashboard/api/state", true},
      {"POST", "/oauth/token", true},
      {"POST", "/oauth", false},
      {"get", "/v1/status", false},
      {"DELETE", "/v1/status", false},
      {"GET", "/v1/status?a=b c", false},
      {"GET", "/v1/x\r\ny", false},
      {"GET", "/v1/x\ty", true},
      {"GET", "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relayed_request_admitted(c.method, c.target), c.admitted) << c.target;
}

TEST(RelayAdmissionTest, RequestHeadersAreTextOnlyLowerCaseWithoutLineBreaks) {
  Json head = {{"method", "GET"},
               {"path", "/v1/status?x=1?y"},
               {"headers", {{"X-Number", 5}, {"X-Broken", "a\r\nb"}, {"Authorization", "Bearer k"}, {"authorization", "Bearer later"}}}};
  // The path ends at the first question mark, so the second one stays in the query "x=1?y". The
  // numeric header is left out, "a\r\nb" loses its line break and becomes "ab", and the two
  // spellings of authorization fall onto one lower-case key, where the later value wins.
  HttpRequest request = relayed_http_request(head, "body");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/status");
  EXPECT_EQ(request.query, "x=1?y");
  EXPECT_TRUE(request.via_relay);
  EXPECT_EQ(request.body, "body");
  EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"authorization", "Bearer later"}, {"x-broken", "ab"}}));
}

TEST(RelayAdmissionTest, ForwardedAnswerHeadersKeepNamesAndOrder) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"X-Secret", "no"},          {"set-cookie", "a=1"},
      {"Content-Range", "bytes 0-1/2"},     {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "default-src 'none'"},
      {"Server", "velmor"},                 {"WWW-Authenticate", "Bearer"},
      {"Location", "https://relay.example/studio/"}};
  // Nine headers go in and seven come out: X-Secret and Server are removed. Matching ignores case,
  // yet the spelling is kept, as "set-cookie" shows.
  auto kept = relay_response_headers(headers);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"}, {"set-cookie", "a=1"}, {"Content-Range", "bytes 0-1/2"},
      {"X-Frame-Options", "DENY"},          {"Content-Security-Policy", "default-src 'none'"},
      {"WWW-Authenticate", "Bearer"},       {"Location", "https://relay.example/studio/"}};
  EXPECT_EQ(kept, expected);
}

// Gives each test its own world, through which jobs are stored and the server log is read.
class RelayedAnswerTest : public ::testing::Test {
 protected:
  JobApiWorld world_;
};

TEST_F(RelayedAnswerTest, TheRouterAnswersWithViaRelaySet) {
  // Without a key the router refuses; that it asks for a key shows via_relay.
  RelayedAnswer refused = answer_relayed_request(Json{{"method", "GET"}, {"path", "/v1/status"}}, "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Json::parse(std::get<std::string>(refused.body))["error"], "API key required: Authorization: Bearer zg_...");
  EXPECT_EQ(refused.headers, (Json{{"Content-Type", "application/json"},
                                   {"Cache-Control", "no-store"},
                                   {"WWW-Authenticate", "Bearer"}}));

  auto key = create_api_key("phone-test");
  ASSERT_TRUE(key.ok());
  RelayedAnswer status = answer_relayed_request(
      Json{{"method", "GET"}, {"path", "/v1/status"}, {"headers", {{"Authorization", "Bearer " + *key}}}}, "");
  EXPECT_EQ(status.status, 200) << std::get<std::string>(status.body);
}

// These refusals come before the router, so they lack the Cache-Control and WWW-Authenticate
// headers that its 401 carries. A path that is a number gets the same 404 as an unknown one
// instead of an exception.
TEST_F(RelayedAnswerTest, RefusalsOfTheRelaySideCarryOnlyTheirType) {
  struct Case {
    Json head;
    uint16_t status;
    const char* body;
  } cases[] = {
      {Json{{"method", "DELETE"}, {"path", "/v1/status"}}, 404, R"({"error":"not found"})"},
      {Json{{"method", "GET"}, {"path", 7}}, 404, R"({"error":"not found"})"},
      {Json{{"method", "GET"}, {"path", "/elsewhere"}}, 404, R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    RelayedAnswer answer = answer_relayed_request(c.head, "");
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_EQ(std::get<std::string>(answer.body), c.body);
    EXPECT_EQ(answer.headers, (Json{{"Content-Type", "application/json"}}));
  }
}

TEST_F(RelayedAnswerTest, HandlerSendsPiecesAndStopsWhenTheQueueCloses) {
  auto queue = std::make_shared<RelayQueue>(64);
  handle_relayed_request(queue, "q1", Json{{"method", "GET"}, {"path", "/nowhere"}}, "");
  // A short answer fits in one frame, which is first and last at once: index 0, `last` true, with
  // status and headers alongside.
  ASSERT_EQ(queue->size(), 1u);
  auto frame_text = queue->try_pop();
  auto frame = decode_relay_frame(*frame_text);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header, (Json{{"headers", {{"Content-Type", "application/json"}}}, {"i", 0}, {"id", "q1"}, {"last", true}, {"status", 404}}));
  EXPECT_EQ(frame->body, R"({"error":"not found"})");

  // The queue is already empty, so a size of 0 after the next request means that nothing was added
  // once it closed.
  queue->close();
  handle_relayed_request(queue, "q2", Json{{"method", "GET"}, {"path", "/nowhere"}}, "");
  EXPECT_EQ(queue->size(), 0u);
}

TEST_F(RelayedAnswerTest, FileRangesGoBackPieceByPieceFromTheOpenFile) {
  auto key = create_api_key("download-test");
  ASSERT_TRUE(key.ok());
  const std::string id = "00000000000000dd";
  world_.put_job(Json{{"id", id}, {"state", "done"}, {"created", 1}});
  fs::create_directories(job_dir(id) / "frames");
  std::string frame(2 * relay_piece_bytes + 1000, 'f');
  // Replaces the fill with a pattern that repeats after 251 bytes: 0, 138, 25 and so on, since
  // 7919 % 251 is 138 and 276 - 251 is 25. Neighbouring bytes differ, so lost or shifted bytes
  // show in the comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7919 % 251);
  // The temporary stream is closed at the end of the statement, so the frame is on disk before the
  // request reads it.
  std::ofstream(job_dir(id) / "frames" / "f_000001.png", std::ios::binary) << frame;
  Json head = {{"method", "GET"},
               {"path", "/v1/download/" + id},
               {"headers", {{"Authorization", "Bearer " + *key}, {"Range", "bytes=10-"}}}};
  // Sends the whole answer on this thread and drains the queue afterwards, so the queue has to
  // hold all its frames at once.
  auto pieces_of = [&](RelayedAnswer answer) {
    RelayQueue queue(64);
    send_relayed_answer(queue, "d1", std::move(answer));
    std::vector<std::string> pieces;
    while (auto message = queue.try_pop()) pieces.push_back(*message);
    return pieces;
  };

  RelayedAnswer answer = answer_relayed_request(head, "");
  ASSERT_EQ(answer.status, 206);
  ASSERT_TRUE(std::holds_alternative<RelayedFileRange>(answer.body));
  // The test itself writes just the PNG; the archive is read after the request, when it is in
  // place.
  std::string archive = read_file(job_dir(id) / "frames.zip").value();
  std::string sent;
  for (const std::string& piece : pieces_of(std::move(answer))) sent += std::string(decode_relay_frame(piece)->body);
  EXPECT_EQ(sent, archive.substr(10));

  // A file that shrinks once its range was opened cuts the answer short.
  answer = answer_relayed_request(head, "");
  ASSERT_TRUE(std::holds_alternative<RelayedFileRange>(answer.body));
  // The range begins at byte 10, so exactly relay_piece_bytes are left to read. One full piece
  // goes out and the next read meets the end of the file.
  fs::resize_file(job_dir(id) / "frames.zip", relay_piece_bytes + 10);
  EXPECT_EQ(pieces_of(std::move(answer)).size(), 1u);
  EXPECT_NE(world_.server_log().find("relay answer cut short: read: the file ends early"), std::string::npos);
}

}  // namespace
