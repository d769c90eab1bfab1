/*
 * Checks, as root, for which user a program started through sudo or pkexec acts, and that a web
 * page is opened under that user's id and home. Both tests change the environment of their own
 * process through ScopedEnvironment, which undoes the changes when it goes out of scope, and both
 * are skipped without root.
 */
#include "os/user_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "os/file.h"
#include "os/shell.h"
#include "support/temp_dir.h"
#include "support/test_process.h"

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The value is copied before setenv, which may invalidate the pointer. An unset variable is
    // saved as nullopt, so it is later unset and not made empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Backwards, so that a name set twice ends with the value it had before the first call.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(UserSessionTest, OnlyRootRunningForAnotherUserHasOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* sudo_uid;
    const char* pkexec_uid;
    bool session;
  } cases[] = {{"65534", nullptr, true},  {nullptr, "65534", true},   {"0", nullptr, false},
               {nullptr, nullptr, false}, {"65534x", nullptr, false}, {"4000000000", nullptr, false}};
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    // A null value unsets the variable, so a sudo around the test run itself cannot leak into a
    // case.
    environment.set("SUDO_UID", c.sudo_uid);
    environment.set("PKEXEC_UID", c.pkexec_uid);
    environment.set("XDG_RUNTIME_DIR", "/run/user/0");
    environment.set("DISPLAY", ":7");
    auto session = invoking_user_session();
    ASSERT_EQ(session.has_value(), c.session) << (c.sudo_uid ? c.sudo_uid : "-");
    if (!session) continue;
    EXPECT_EQ(session->account.uid, 65534u);
    EXPECT_EQ(session->account.gid, 65534u);
    EXPECT_EQ(session->environment["HOME"], "/nonexistent");
    EXPECT_EQ(session->environment["USER"], "nobody");
    EXPECT_EQ(session->environment["LOGNAME"], "nobody");
    EXPECT_EQ(session->environment["DISPLAY"], ":7");                // kept, as sudo keeps it
    EXPECT_FALSE(session->environment.contains("XDG_RUNTIME_DIR"));  // never root's
  }
}

TEST(UserSessionTest, BrowserOpensAsTheUserWhoRanSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir folder;
  // The opener runs as another user, who must be able to enter this folder and create the record
  // in it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  std::filesystem::path opener = folder.path() / "opener", record = folder.path() / "record";
  std::ofstream(opener) << "#!/bin/sh\necho \"$(id -u) $HOME $1\" > " << record.string() << "\n";
  std::filesystem::permissions(opener, std::filesystem::perms::all);
  ScopedEnvironment environment;
  environment.set("VELMOR_URL_OPENER", opener.c_str());
  environment.set("SUDO_UID", "65534");
  open_in_browser("https://www.blender.org/download/");
  // The shell creates the record before echo fills it, so the wait is for the line break and not
  // for the file.
  ASSERT_TRUE(eventually([&] { return read_file(record).value_or("").find('\n') != std::string::npos; }));
  EXPECT_EQ(read_file(record), "65534 /nonexistent https://www.blender.org/download/\n");
}

}  // namespace
