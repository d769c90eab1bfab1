/*
 * Checks how setup's command line becomes options: which spellings are accepted, which values fall
 * back to a default, and which ones are refused with what text. Each test passes a list of
 * arguments to parse_setup_arguments and compares the fields or the error, except for the port
 * test, which calls parse_port_value directly. Only the invite file test touches the disk.
 */
#include "setup/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

TEST(SetupOptionsTest, ArgumentsSetTheirFields) {
  // Covers the lenient side: capitals in a switch, a value on a switch that takes none, and an
  // unknown argument are all accepted. 70000 is above 65535 and becomes 0, the slashes at the end
  // of the relay address go, and /x/./p is shortened to /x/p.
  auto parsed = parse_setup_arguments({"/SILENT", "/name=Studio", "/port=+8000", "/dashport=70000",
                                       "/relay=https://r.example///", "/device=cuda", "/service=worker2",
                                       "/noopen=yes", "/nosleep", "/purge", "/uninstall", "/dir=/x/./p",
                                       "/data=/x/d", "/invite=abc", "/blender=/b/blender", "/unknown=1"});
  ASSERT_TRUE(parsed) << parsed.error();
  const SetupOptions& o = parsed->options;
  EXPECT_TRUE(o.silent && o.noopen && o.nosleep && o.purge && o.uninstall);
  EXPECT_EQ(o.name, "Studio");
  EXPECT_EQ(o.port, 8000);
  EXPECT_EQ(o.dashport, 0);
  EXPECT_EQ(o.relay, "https://r.example");
  EXPECT_EQ(o.device, "cuda");
  EXPECT_EQ(o.service, "worker2");
  EXPECT_EQ(o.dir, "/x/p");
  EXPECT_EQ(o.data, "/x/d");
  EXPECT_EQ(o.invite, "abc");
  EXPECT_EQ(o.blender, "/b/blender");
  EXPECT_FALSE(parsed->preview);
}

TEST(SetupOptionsTest, DefaultsLieUnderTheInstallRoot) {
  auto parsed = parse_setup_arguments({"/root=/tmp/r"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->options.dir, "/tmp/r/opt/velmor");
  EXPECT_EQ(parsed->options.data, "/tmp/r/var/lib/velmor");
  EXPECT_EQ(parsed->options.service, "ZuvaGPUWorker");
  EXPECT_EQ(parsed->options.relay, "https://relay.velmor.app");
  auto plain = parse_setup_arguments({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options.dir, "/opt/velmor");
}

TEST(SetupOptionsTest, PortValues) {
  // Text that is not a port number gives 0 and no error. A plus sign and leading zeros are
  // allowed, and the number is read as decimal, so "000080" is 80.
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"+8000", 8000}, {"8931", 8931}, {"0", 0},   {"-1", 0},      {"70000", 0},
               {"abc", 0},      {"", 0},        {"+", 0},   {"65534", 65534}, {"000080", 80}};
  for (const Case& c : cases) EXPECT_EQ(parse_port_value(c.text), c.port) << c.text;
}

TEST(SetupOptionsTest, PreviewOnlyInLowerCaseWithoutValue) {
  struct Case {
    const char* arg;
    bool preview;
  } cases[] = {{"/preview", true}, {"/PREVIEW", false}, {"/preview=1", false}};
  for (const Case& c : cases) {
    auto parsed = parse_setup_arguments({c.arg});
    ASSERT_TRUE(parsed) << c.arg;
    EXPECT_EQ(parsed->preview, c.preview) << c.arg;
  }
}

TEST(SetupOptionsTest, RefusalTexts) {
  // Service names of 2 and of 41 letters are both refused, as is one with a hyphen.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"/dir="}, "cannot make an empty path absolute"},
      {{"/data="}, "cannot make an empty path absolute"},
      {{"/service=ab"}, "bad service name"},
      {{"/service=" + std::string(41, 'a')}, "bad service name"},
      {{"/service=my-worker"}, "bad service name"},
      {{"/port=65535"},
       "Port 65535 leaves no room for the dashboard port; choose a lower /port= or give /dashport=."},
      {{"/invitefile=/nonexistent/invite.txt"}, "/nonexistent/invite.txt: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_setup_arguments(c.args);
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Port 65535 is refused only because the dashboard would default to the next number; with its
  // own port given it is accepted.
  auto given = parse_setup_arguments({"/port=65535", "/dashport=9000"});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->options.port, 65535);
}

TEST(SetupOptionsTest, InviteFileGivesTheCode) {
  TempDir dir;
  // Only the first word counts, without the blanks and line end around it, and the
  // GPU_RELAY_INVITE= prefix is cut off.
  struct Case {
    const char* text;
    const char* invite;
  } cases[] = {{"GPU_RELAY_INVITE=code123 and more words\n", "code123"}, {"  code456 \r\n", "code456"}};
  for (const Case& c : cases) {
    auto file = dir.path() / "invite.txt";
    // The temporary stream closes here, so the parser reads the complete file.
    std::ofstream(file) << c.text;
    auto parsed = parse_setup_arguments({"/invitefile=" + file.string()});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->options.invite, c.invite);
  }
}

}  // namespace
