/*
 * Runs the two halves of the desktop entry code against each other. The first test quotes a path,
 * writes it into an Exec line in a temporary folder and reads the program back, so quoting and
 * parsing must undo each other. The second gives hand-written entries to the reader alone, down to
 * an empty Exec and a missing file, which both yield no program.
 */
#include "os/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

TEST(DesktopEntryTest, ExecArgumentsFollowTheQuotingAndStringRules) {
  struct Case {
    std::string text;
    // What the file must hold. A backslash is doubled for the quotes and again for the string
    // value, so a\b needs four; a percent sign is doubled, as a single one starts a field code.
    std::string quoted;
  } cases[] = {
      {"/opt/velmor/VelmorApp", R"("/opt/velmor/VelmorApp")"},
      {"/opt/a b", R"("/opt/a b")"},
      {"/opt/100%", R"("/opt/100%%")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {R"(/opt/"x"/$y/`z`)", R"("/opt/\\"x\\"/\\$y/\\`z\\`")"},
  };
  TempDir folder;
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_exec_argument(c.text), c.quoted) << c.text;
    std::ofstream(folder.path() / "a.desktop")
        << "[Desktop Entry]\nType=Application\nExec=" << desktop_exec_argument(c.text) << " --hidden\n";
    EXPECT_EQ(desktop_entry_program(folder.path() / "a.desktop"), std::filesystem::path(c.text)) << c.text;
  }
}

TEST(DesktopEntryTest, ProgramIsTheExecLinesFirstArgument) {
  struct Case {
    std::string entry;
    std::optional<std::filesystem::path> program;
  } cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/velmor app --hidden\n", "/usr/bin/velmor"},
      {"[Desktop Entry]\nName=x\nExec=\"/opt/my app/VelmorApp\"\n", "/opt/my app/VelmorApp"},
      {"[Desktop Entry]\nExec=\"/opt/a\\sb\" app\n", "/opt/a b"},  // the string rule's blank
      {"[Desktop Entry]\nExec=/opt/a\\sb\n", "/opt/a"},            // which ends an unquoted argument
      {"[Desktop Entry]\nName=x\n", std::nullopt},
      {"[Desktop Action new]\nExec=/bin/other\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
  };
  TempDir folder;
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so no case sees the entry before it.
    std::ofstream(folder.path() / "a.desktop") << c.entry;
    EXPECT_EQ(desktop_entry_program(folder.path() / "a.desktop"), c.program) << c.entry;
  }
  EXPECT_EQ(desktop_entry_program(folder.path() / "missing.desktop"), std::nullopt);
}

}  // namespace
