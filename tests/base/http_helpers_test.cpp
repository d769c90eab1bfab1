/*
 * Tests the small HTTP helpers one by one: reading query parameters, headers, bearer tokens, paths
 * and JSON bodies from a request, building answers, and naming a device from its user agent. Most
 * are tables of input and expected result, with the input printed on failure. The helpers share no
 * state, so each case stands alone.
 */
#include <gtest/gtest.h>

#include "base/http.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names are given in lower case here, the form in which the helpers look them up.
HttpRequest request_with(std::string body, std::map<std::string, std::string> headers = {}) {
  HttpRequest request;
  request.method = "POST";
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

TEST(QueryParamTest, FirstRawValueOfAnExactName) {
  // A name without "=" counts as absent, while "offset=" is present and empty. Names and values
  // stay percent-encoded, so "%41" does not match "A", and a value runs on past a later "=".
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"offset=10&offset=20", "offset", "10"},
      {"a=1&&offset", "offset", std::nullopt},
      {"offset=", "offset", ""},
      {"Offset=5", "offset", std::nullopt},
      {"%41=1", "A", std::nullopt},
      {"x=a%20b=c&offset=1", "x", "a%20b=c"},
      {"", "offset", std::nullopt},
  };
  for (const auto& [query, name, value] : cases) EXPECT_EQ(query_param(query, name), value) << query;
}

TEST(BearerTokenTest, TakesTheTokenAfterACaseBlindBearerWord) {
  // A missing header, another scheme and a word without a token all give the same empty string, so
  // callers cannot tell them apart. Only a space separates the word from the token; a tab does
  // not.
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER  abc ", "abc"}, {"Bearer", ""},
      {"Bearer ", ""},       {"Token abc", ""},     {"Bearer\tabc", ""},     {"Bearerabc", ""},
  };
  for (const auto& [authorization, token] : cases) {
    EXPECT_EQ(bearer_token(request_with("", {{"authorization", authorization}})), token) << authorization;
  }
  EXPECT_EQ(bearer_token(request_with("")), "");
  EXPECT_EQ(header_value(request_with("", {{"x-a", "1"}}), "x-a"), "1");
  EXPECT_EQ(header_value(request_with("", {{"x-a", "1"}}), "x-b"), "");
}

TEST(SplitPathTest, DropsEmptySegments) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(split_path("/dashboard/api/state"), (Segments{"dashboard", "api", "state"}));
  EXPECT_EQ(split_path("/v1//status/"), (Segments{"v1", "status"}));
  EXPECT_EQ(split_path("//"), Segments{});
  EXPECT_EQ(split_path("/"), Segments{});
  EXPECT_EQ(split_path(""), Segments{});
  // The path is split without decoding, so an encoded slash stays inside its segment.
  EXPECT_EQ(split_path("a%2Fb"), Segments{"a%2Fb"});
}

struct BodyCase {
  std::string body;
  std::string content_type;
  bool require_type;
  std::string error;  // empty: the body parses
};

TEST(ReadJsonBodyTest, ChecksSizeThenTypeThenSyntax) {
  const std::string json_type = "application/json";
  // The limit passed below is 32 bytes. An empty body with a wrong type reports its size, which
  // shows that the size is checked first; 32 spaces and a digit make 33 bytes. The type is matched
  // in lower case, and parameters such as a charset may follow it.
  const BodyCase cases[] = {
      {"", "text/plain", true, "bad body size"},
      {std::string(32, ' ') + "1", json_type, true, "bad body size"},
      {std::string(30, ' ') + "{}", json_type, true, ""},  // exactly the limit
      {"{}", "Application/JSON", true, "json required"},
      {"{}", "", true, "json required"},
      {"{}", "text/plain", false, ""},
      {"{}", "application/json; charset=utf-8", true, ""},
      {"{", json_type, true,
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
       "column 2"},
      {"{\n  \"a\": 1,\n  \"b\" 2}", json_type, true,
       "syntax error while parsing object separator - unexpected number literal; expected ':' at line 3 "
       "column 7"},
      {"{}x", json_type, true,
       "syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input at line "
       "1 column 3"},
      {"[1e400]", json_type, true, "number overflow parsing '1e400' at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto value = read_json_body(request_with(c.body, {{"content-type", c.content_type}}), 32, c.require_type);
    if (c.error.empty()) {
      EXPECT_TRUE(value.ok()) << c.body << ": " << value.error();
    } else {
      ASSERT_FALSE(value.ok()) << c.body;
      EXPECT_EQ(value.error(), c.error) << c.body;
    }
  }
}

TEST(ReadJsonBodyTest, PositionCountsLinesAndBytesFromOne) {
  // A raw line feed inside a string is the fault itself: its own line, not the next.
  auto value = read_json_body(request_with("[\"a\nb\"]"), 100, false);
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(value.error().ends_with(" at line 1 column 4")) << value.error();
  // The JSON library begins its messages with its own exception tag, which must not reach the
  // client.
  EXPECT_FALSE(value.error().starts_with("[json.exception")) << value.error();
}

TEST(AnswerTest, JsonAnswersCarryTypeThenCacheControl) {
  HttpResponse response = error_response(404, "no such job");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(std::get<std::string>(response.body), R"({"error":"no such job"})");
  // Headers are compared as a list of pairs, so their order is part of the check.
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));

  // Keys come out sorted and 2.0 keeps its fraction, so a float does not turn into an integer on
  // the way.
  EXPECT_EQ(std::get<std::string>(json_response(200, Json::parse(R"({"z": [1, 2.0], "a": null})")).body),
            R"({"a":null,"z":[1,2.0]})");
  // A byte that is not UTF-8 becomes U+FFFD; the JSON library's strict dump would throw on it.
  EXPECT_EQ(std::get<std::string>(error_response(400, "bad \xff").body), "{\"error\":\"bad \xef\xbf\xbd\"}");

  // Names match whatever their case. A match replaces the value but keeps the place and spelling
  // of the existing header, and a new name goes to the end.
  set_header(response, "cache-control", "private");
  set_header(response, "X-Frame-Options", "DENY");
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"},
                                       {"Cache-Control", "private"},
                                       {"X-Frame-Options", "DENY"}}));

  HttpResponse typed = respond_with_type(200, "image/png", "png");
  // Unlike the JSON answers, this one gets no Cache-Control, so a caller that needs it must set
  // it.
  EXPECT_EQ(typed.headers, (Headers{{"Content-Type", "image/png"}}));
  EXPECT_EQ(std::get<std::string>(typed.body), "png");
}

TEST(DeviceNameTest, NamesDeviceAndBrowser) {
  // The order of the tests in the helper matters, because user agents contain each other's words:
  // the Edge one also names Chrome and Safari, the Chrome ones also name Safari, and the iPhone
  // ones mention Mac OS X. The more specific word has to win. An agent with no known word gives
  // plain "Device".
  const std::pair<const char*, const char*> cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Mobile/15E148 Safari/604.1",
       "iPhone Safari"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
       "iPhone Chrome"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Windows Edge"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       "Mac Chrome"},
      {"Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Android Firefox"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Safari/605.1.15",
       "Mac Safari"},
      {"curl/8.4.0", "Device"},
      {"", "Device"},
  };
  for (const auto& [user_agent, name] : cases) EXPECT_EQ(device_name_from_ua(user_agent), name) << user_agent;
}

}  // namespace
