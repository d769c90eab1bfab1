/*
 * Tests the general helpers: random ids and digests, base64, UTF-8 repair, form and label
 * cleaning, JSON access and files, file tails, disk space and local time. Most tests walk a table
 * of input and expected result; those that need files work in a TempDir of their own. The time
 * tests change the process-wide TZ variable, and one changes the locale as well, so they count on
 * each test running in its own process or on resetting what they changed.
 */
#include "base/util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>

#include "os/file.h"
#include "support/temp_dir.h"

namespace {

// U+FFFD in UTF-8, the character that stands in for bytes that cannot be decoded.
const std::string replacement = "\xef\xbf\xbd";

// The stream is a temporary, closed at the end of the statement, so the bytes can be read back at
// once.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An empty string passes too, so callers check the length separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomAndHashTest, IdsTokensAndDigestsHaveTheirFixedForms) {
  // The explicit length is needed because the zero byte at the front would otherwise end the
  // string.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_bytes("abc").size(), 32u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(100000).size(), 100000u);
  std::string id = random_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_TRUE(is_lower_hex(id)) << id;
  std::string token = random_token();
  // 43 characters of unpadded base64url hold 32 bytes.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(base64url_decode(token).ok());
  EXPECT_NE(random_token(), token);
}

struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;  // none: "bad base64"
};

TEST(Base64urlTest, DecodesUnpaddedTextAndRefusesEverythingElse) {
  // Padding is optional, and even an incomplete "AQ=" is taken. Unused bits of the last character
  // must be zero, so that two different texts cannot decode to the same bytes that way: "AQ" gives
  // 01, while "AB" would give 01 as well and is refused.
  const Base64Case cases[] = {
      {"", ""},
      {"AQ", "\x01"},
      {"AQ==", "\x01"},
      {"AQ=", "\x01"},
      {"AQI", "\x01\x02"},
      {"AQID", "\x01\x02\x03"},
      {"-_8", "\xfb\xff"},
      {"A", std::nullopt},  // a single character in the last group
      {"AQIDB", std::nullopt},
      {"AB", std::nullopt},    // trailing bits 0001
      {"AQJ", std::nullopt},   // trailing bits 01
      {"AQ=A", std::nullopt},  // inner "="
      {"A+", std::nullopt},
      {"A/", std::nullopt},
      {"AQ\n", std::nullopt},
      {"A Q", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = base64url_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.ok()) << c.text;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error(), "bad base64") << c.text;
    }
  }
  // Lengths 0 to 7 meet each remainder by three at least twice, and so each form the last group
  // can take.
  for (size_t length = 0; length < 8; ++length) {
    std::string bytes = random_bytes(length);
    auto decoded = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Utf8Test, EachInvalidSequenceBecomesOneReplacementPerMaximalPart) {
  // A cut character whose bytes so far are valid becomes one replacement. Where the second byte
  // already rules the sequence out, as in the surrogate, each byte is replaced by itself. The
  // literal before "A" is split because the hex escape would otherwise take in the A as another
  // digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", replacement},
      {"a\xf0\x9f\x98", "a" + replacement},  // cut four-byte character
      {"\xe2\x82"
       "A",
       replacement + "A"},                                        // cut three-byte character
      {"\xc0\xaf", replacement + replacement},                    // overlong form
      {"\xed\xa0\x80", replacement + replacement + replacement},  // surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
}

TEST(FormTest, DecodesComponentsAndFindsTheFirstField) {
  // A broken escape stays as typed: "%2x" is kept while "%41" beside it becomes "A". Hex digits
  // may have either case, and the decoded bytes are then repaired as UTF-8.
  const std::pair<std::string, std::string> decoded[] = {
      {"a+b%20c%2x%41", "a b c%2xA"}, {"%zz", "%zz"},       {"100%", "100%"}, {"%4", "%4"},
      {"%e2%82%AC", "\xe2\x82\xac"},  {"%FF", replacement},
  };
  for (const auto& [text, result] : decoded) EXPECT_EQ(form_decode(text), result) << text;

  const std::string body = "x=1&code=a%3Db&code=2&&flag&e%78=q=r";
  // Fields are split before decoding, so the encoded "=" ends up in the value, and the first of
  // two "code" fields wins.
  EXPECT_EQ(form_value(body, "code"), "a=b");
  EXPECT_EQ(form_value(body, "y"), "");
  // A field without "=" gives the same empty string as a missing one.
  EXPECT_EQ(form_value(body, "flag"), "");
  EXPECT_EQ(form_value(body, "ex"), "q=r");  // name decoded, later "=" kept in the value
}

struct LabelCase {
  std::string text;
  std::string extra;
  size_t max_chars;
  std::string result;
};

TEST(SanitizeLabelTest, KeepsAllowedCharactersUpToTheLimit) {
  const LabelCase cases[] = {
      {"My <Tool> Client (beta)!", "()", 60, "My Tool Client (beta)"},
      {"My <Tool> Client (beta)!", "", 30, "My Tool Client beta"},
      {"\xc3\xa9\xc3\xa8\xe6\x97\xa5", "()", 60, "AI tool"},  // non-ASCII letters alone
      {"   ", "", 30, "   "},
      {std::string(100, 'a'), "()", 60, std::string(60, 'a')},
      {"a\tb\nc", "", 30, "abc"},
      {"Pixel\xff 7", "()", 40, "Pixel 7"},  // a byte that is no character
      {"M\xc3\xbcller-\xc3\xa9", "\xc3\xbc", 30, "M\xc3\xbcller-"},
      {"\xc3\xbc\xc3\xbc\xc3\xbc", "\xc3\xbc", 2, "\xc3\xbc\xc3\xbc"},  // counts characters, not bytes
      {"_x.y-z_", "", 30, "_x.y-z_"},
      {"", "()", 40, "AI tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_label(c.text, c.extra, c.max_chars, "AI tool"), c.result) << c.text;
  }
}

TEST(JobIdTest, AcceptsSixteenLowercaseHexDigitsOnly) {
  EXPECT_TRUE(is_job_id("0123456789abcdef"));
  // These differ from a good id in one way each: an upper-case digit, one digit short, one too
  // many, a letter past f, a space inside, and nothing at all.
  for (const char* text : {"0123456789abcdeF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg",
                           "0123456789abcd f", ""}) {
    EXPECT_FALSE(is_job_id(text)) << text;
  }
}

TEST(JsonMemberTest, TypedAccessGivesEmptyValuesOnMismatch) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  // Fractions are cut toward zero, and numbers outside int64 stop at the nearest end of the range
  // instead of wrapping. Strings, booleans, a missing member and a value that is not an object all
  // give 0, so 0 does not prove that the member exists.
  const std::pair<const char*, int64_t> numbers[] = {
      {R"({"n": 3.9})", 3},
      {R"({"n": -3.9})", -3},
      {R"({"n": 1e300})", max},
      {R"({"n": -1e300})", min},
      {R"({"n": 18446744073709551615})", max},
      {R"({"n": 100000000000000000000})", max},
      {R"({"n": 9223372036854775807})", max},
      {R"({"n": -9223372036854775808})", min},
      {R"({"n": -9223372036854775809})", min},
      {R"({"n": -7})", -7},
      {R"({"n": "5"})", 0},
      {R"({"n": true})", 0},
      {R"({"m": 5})", 0},
      {R"([5])", 0},
  };
  for (const auto& [text, number] : numbers) EXPECT_EQ(json_i64(Json::parse(text), "n"), number) << text;

  Json value = Json::parse(R"({"s": "text", "n": 5, "a": [1, 2], "exp": 17, "o": {"exp": 1.5}})");
  EXPECT_EQ(json_str(value, "s"), "text");
  EXPECT_EQ(json_str(value, "n"), "");
  EXPECT_EQ(json_str(Json("s"), "s"), "");
  EXPECT_EQ(json_array(value, "a").size(), 2u);
  EXPECT_TRUE(json_array(value, "s").empty());
  EXPECT_EQ(claim_exp(value), 17.0);
  EXPECT_EQ(claim_exp(value["o"]), 1.5);
  // A string is not converted, so such a claim reads as 0, the same as no expiry time at all.
  EXPECT_EQ(claim_exp(Json::parse(R"({"exp": "17"})")), 0.0);
}

TEST(JsonFileTest, WritesPrettyJsonWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "job.json";
  write_bytes(target, "old");
  Json value = Json::parse(R"({"z": 1, "a": [], "m": {"k": "v"}, "e": {}})");
  ASSERT_TRUE(write_json_atomic(target, value).ok());
  // Keys are sorted, the indent is two spaces, empty containers stay on one line, and no line feed
  // ends the file.
  EXPECT_EQ(*read_file(target),
            "{\n  \"a\": [],\n  \"e\": {},\n  \"m\": {\n    \"k\": \"v\"\n  },\n  \"z\": 1\n}");
  // The new text is written beside the target under this name and then renamed over it, so the
  // name is gone after success.
  EXPECT_FALSE(fs::exists(dir.path() / "job.json.tmp"));
  EXPECT_EQ(*read_json_file(target), value);
}

TEST(JsonFileTest, FailedRenamesReportTheLastErrorAndKeepTheTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "job.json";
  fs::create_directories(target / "inside");  // a folder that is not empty cannot be replaced
  Status written = write_json_atomic(target, Json{{"a", 1}});
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("job.json"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::exists(dir.path() / "job.json.tmp"));
  // The target is as it was: a failed write must not damage what it was meant to replace.
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(JsonFileTest, ReadsOnlyFilesHoldingExactlyOneValue) {
  TempDir dir;
  // White space around the value is accepted, but a byte-order mark, a second value or trailing
  // text is not.
  const std::pair<std::string, bool> cases[] = {
      {" \t\r\n{\"a\": 1}\r\n ", true},
      {"[]", true},
      {"", false},
      {"\xef\xbb\xbf{}", false},  // byte-order mark
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\":", false},
      {"[1e400]", false},  // a number beyond a double
  };
  for (const auto& [text, readable] : cases) {
    write_bytes(dir.path() / "f.json", text);
    EXPECT_EQ(read_json_file(dir.path() / "f.json").has_value(), readable) << text;
  }
  EXPECT_FALSE(read_json_file(dir.path() / "missing.json"));
  // A folder is reported as unreadable, just like a missing file, and not as an empty one.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_FALSE(read_json_file(dir.path() / "folder.json"));
  EXPECT_FALSE(read_file(dir.path() / "folder.json"));
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTextTest, RefusesNestingDeeperThanTheLimitAtItsPosition) {
  // Objects `depth` deep around an empty array.
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "[]" + std::string(depth, '}');
  };
  struct Case {
    std::string text;
    std::string error;  // empty: the text parses
  };
  // The column is that of the first bracket past the limit. With a prefix of 8 bytes that opens
  // one level, the 128th bracket after it is level 129, at column 136. In the 200,000-deep text
  // the fault is still reported at column 129, so the length of the rest does not matter.
  const Case cases[] = {
      {nested_arrays(json_max_depth), ""},
      {objects(json_max_depth - 1), ""},
      {objects(json_max_depth), "nesting deeper than 128 levels at line 1 column 641"},
      {nested_arrays(json_max_depth + 1), "nesting deeper than 128 levels at line 1 column 129"},
      {"[\n" + nested_arrays(json_max_depth), "nesting deeper than 128 levels at line 2 column 128"},
      // Brackets and escaped quotes inside strings open no level.
      {"[\"\\\"[[[\"," + nested_arrays(json_max_depth - 1) + "]", ""},
      {"[\"\\\"{{\"," + nested_arrays(json_max_depth) + "]",
       "nesting deeper than 128 levels at line 1 column 136"},
      // A fault before the deep part is reported as such.
      {"[x" + nested_arrays(200'000),
       "syntax error while parsing value - invalid literal; last read: '[x' at line 1 column 2"},
      {nested_arrays(200'000), "nesting deeper than 128 levels at line 1 column 129"},
  };
  for (const Case& c : cases) {
    auto value = parse_json_text(c.text);
    // Some texts are 400,000 bytes long, so a failure prints just the first 40.
    if (c.error.empty()) {
      EXPECT_TRUE(value.ok()) << c.text.substr(0, 40) << ": " << value.error();
    } else {
      ASSERT_FALSE(value.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(value.error(), c.error) << c.text.substr(0, 40);
    }
  }
  TempDir dir;
  write_bytes(dir.path() / "deep.json", nested_arrays(100'000));
  // The file reader keeps to the same depth limit, but it gives no value where the text parser
  // gives a message.
  EXPECT_FALSE(read_json_file(dir.path() / "deep.json"));
}

TEST(JsonTextTest, ASplicedMemberWritesAsTheWholeObjectWould) {
  const Json nested = {{"b", {1, 2.5, nullptr}}, {"a", "\"quoted\" \xC3\xA9"}};
  struct Case {
    Json object;
    std::string key;
    Json value;
  };
  // The spliced member has to land where sorted order puts it: "jobs_" goes between "jobs" and
  // "jobsx", because "_" sorts before "x". An existing member of the same name is replaced, not
  // doubled.
  const Case cases[] = {
      {Json::object(), "jobs", Json::array()},
      {{{"b", 1}, {"c", 2}}, "a", nested},               // first
      {{{"a", 1}, {"z", 2}}, "m", nested},               // between
      {{{"a", 1}, {"b", 2}}, "c", "text"},               // last
      {{{"a", 1}, {"jobs", 2}, {"z", 3}}, "jobs", {3}},  // replaces
      {{{"jobs", 1}, {"jobsx", 2}, {"job", 3}}, "jobs_", nullptr},
      // Bytes above 0x7f sort after every ASCII name; bad UTF-8 is replaced alike.
      {{{"\xC3\xA9", 1}, {"z", 2}, {"\xFF", "\xFE"}}, "\xC3", nested},
  };
  for (const Case& c : cases) {
    Json whole = c.object;
    whole[c.key] = c.value;
    // The member value is passed as text that is already written out, so it need not be held as a
    // Json value; the result must still equal writing the whole object byte for byte.
    EXPECT_EQ(json_compact_with_member(c.object, c.key, json_compact(c.value)), json_compact(whole)) << c.key;
  }
}

TEST(ReadTailTest, GivesTheLastBytesAsText) {
  TempDir dir;
  write_bytes(dir.path() / "log", "0123456789");
  EXPECT_EQ(read_tail(dir.path() / "log", 4), "6789");
  // Asking for more than the file holds gives all of it.
  EXPECT_EQ(read_tail(dir.path() / "log", 100), "0123456789");
  EXPECT_EQ(read_tail(dir.path() / "log", 0), "");
  write_bytes(dir.path() / "euro", "a\xe2\x82\xac");
  // The tail is cut by bytes, so it may begin inside a character. The last two of the euro sign's
  // three bytes cannot start one, and each becomes a replacement.
  EXPECT_EQ(read_tail(dir.path() / "euro", 2), replacement + replacement);  // cut character
  EXPECT_FALSE(read_tail(dir.path() / "missing", 4));
  EXPECT_FALSE(read_tail(dir.path(), 4));
}

TEST(DiskSpaceTest, ReportsTheVolumeOrZeros) {
  TempDir dir;
  DiskSpace space = disk_space(dir.path());
  EXPECT_GT(space.total, 0u);
  EXPECT_LE(space.free, space.total);
  // A path that cannot be queried gives zeros, not an error, so a caller must not read 0 free as a
  // full disk.
  DiskSpace missing = disk_space(dir.path() / "missing");
  EXPECT_EQ(missing.total, 0u);
  EXPECT_EQ(missing.free, 0u);
}

// Runs the test in the given time zone (ctest gives every test a process of its own).
void use_time_zone(const char* zone) {
  setenv("TZ", zone, 1);
  // Makes the C library take up the changed TZ before the next conversion.
  tzset();
}

TEST(TimeTest, NowIsUnixSecondsWithFraction) {
  double first = now_secs();
  double second = now_secs();
  EXPECT_GE(second, first);
  // The two clocks are read at different moments and time() gives whole seconds, hence the
  // tolerance of two seconds.
  EXPECT_NEAR(first, static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(TimeTest, FormatsWholeSecondsInLocalTime) {
  use_time_zone("UTC0");
  // The fraction is cut toward zero, so -0.9 is still 1970 and not the last second of 1969. NaN
  // counts as 0, while a time too large to convert gives an empty string.
  const std::tuple<double, const char*, std::string> cases[] = {
      {0.9, "%Y", "1970"},
      {-0.9, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},  // truncated toward zero
      {1772373909.7, "%Y-%m-%d %H:%M:%S", "2026-03-01 14:05:09"},
      {1772373909.0, "%m-%d %H:%M", "03-01 14:05"},
      {1772373909.0, "%H:%M:%S", "14:05:09"},
      {0, "%c", "Thu Jan  1 00:00:00 1970"},
      {std::nan(""), "%Y", "1970"},
      {1e300, "%Y", ""},
      {-1e300, "%Y", ""},
  };
  for (const auto& [seconds, pattern, text] : cases) {
    EXPECT_EQ(format_local_time(seconds, pattern), text) << seconds << " " << pattern;
  }
  // In POSIX notation a positive offset lies west of Greenwich, so EST5 is five hours behind UTC
  // and the epoch falls on the evening before.
  use_time_zone("EST5");
  EXPECT_EQ(format_local_time(0.9, "%Y-%m-%d %H:%M"), "1969-12-31 19:00");
}

TEST(TimeTest, ControlFileTimesUseEnglishNamesWhateverTheProcessLocale) {
  // Debian ships only the C locales compiled; build a German one for this test.
  TempDir dir;
  std::string command = "localedef -i de_DE -f UTF-8 '" + (dir.path() / "de_DE.UTF-8").string() + "' 2>&1";
  // Building the locale needs a tool and source files that the machine may not have, so their
  // absence skips the test instead of failing it.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
  // Must be set before setlocale, which looks in this folder for the locale just built.
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  use_time_zone("UTC0");
  std::tm moment{};
  // Years count from 1900 and months from 0. strftime does not work out the weekday from the date,
  // so tm_wday is filled in by hand.
  moment.tm_year = 126;  // Sunday 2026-03-01
  moment.tm_mon = 2;
  moment.tm_mday = 1;
  moment.tm_wday = 0;
  char german[64];
  std::strftime(german, sizeof german, "%a %b", &moment);
  ASSERT_STREQ(german, "So M\xc3\xa4r");  // the locale is really in force
  EXPECT_EQ(format_local_time(1772373909, "%c"), "Sun Mar  1 14:05:09 2026");
  // Puts the plain locale back before the folder with the German one is removed.
  std::setlocale(LC_ALL, "C");
}

}  // namespace

TEST(AtomicWriteTest, LeftoverTemporaryFileDoesNotLeakItsMode) {
  TempDir temp;
  const fs::path target = temp.path() / "secret.json";
  const fs::path leftover = target.string() + ".tmp";
  ASSERT_TRUE(write_file_synced(leftover, "old", 0644));
  // The umask may have taken bits away when the file was created, so the wide mode is set
  // outright.
  fs::permissions(leftover, fs::perms(0644));
  // A mode given on opening applies only to a file that is created. Writing into the leftover as
  // it stands would keep 0644, and the rename would carry that over to the target.
  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0600u);
  EXPECT_EQ(read_file(target).value(), "new");
}

TEST(Base64Test, StandardAlphabetNeedsItsPadding) {
  // These bytes use both characters in which the two alphabets differ: "+/" here, "-_" in
  // base64url.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\x01", 3)), "+/8B");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("YWI=").value(), "ab");
  EXPECT_EQ(base64_decode("").value(), "");
  // This decoder is stricter than the base64url one, which takes "AQ=": here the padding must be
  // complete. Also refused are the other alphabet, an inner "=", and "YR==", whose unused bits are
  // not zero.
  for (const char* bad : {"YWI", "YQ", "YQ=", "Y===", "-_8B", "YW=I", "YR=="}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

TEST(Utf8PrefixTest, CountsCharactersNotBytes) {
  // The two characters take three bytes; a cut after two bytes would split the second one.
  EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
}

TEST(Sha256HasherTest, PiecesGiveTheWholeDigest) {
  Sha256Hasher hasher;
  hasher.update("hello ");
  hasher.update("world");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("hello world"));
}

namespace {
TEST(UpperFirstCharacterTest, FullUnicodeMappingOfTheFirstCharacterOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"studio", "Studio"}, {"\u00dfen", "SSen"}, {"\u00e9lan", "\u00c9lan"}, {"", ""},
      {"1abc", "1abc"},     {"oPERATOR", "OPERATOR"}, {"\u01c6x", "\u01c4x"},
  };
  for (const auto& [text, upper] : cases) EXPECT_EQ(upper_first_character(text), upper) << text;
}

TEST(ParseLocalTimeTest, ValidatesTheFields) {
  // Fixes the zone, so that the expected Unix times hold on any machine: midnight on 2 January
  // 1970 is then exactly 86400.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(parse_local_time("1970-01-02 00:00:00"), 86400);
  // mktime alone would carry such dates over, turning 29 February 2026 into 1 March, so
  // out-of-range fields must be refused. The layout is fixed as well: two digits per field and a
  // space before the time.
  for (const char* bad : {"2026-13-01 00:00:00", "2026-02-29 00:00:00", "2026-01-01 24:00:00",
                          "2026-01-01 00:60:00", "2026-01-01T00:00:00", "2026-1-01 00:00:00", "x"}) {
    EXPECT_EQ(parse_local_time(bad), std::nullopt) << bad;
  }
  // 2024 is a leap year, so the day refused above for 2026 is accepted here.
  EXPECT_EQ(parse_local_time("2024-02-29 00:00:00"), 1709164800);
  // Drops the override, so that later code in this process does not run in the zone set here.
  unsetenv("TZ");
  tzset();
}
}  // namespace
