/*
 * Finds the user who started this root process through sudo or pkexec and builds what a child
 * needs to run as them. The uid taken from the environment is looked up in the account database,
 * which supplies the groups and login variables laid over a copy of this process's environment.
 * Without a session the spawn options stay as they were.
 */
#include "os/user_session.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace {

std::optional<uid_t> invoking_uid() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* text = std::getenv(name);
    if (!text || !*text) continue;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // A set but unusable value ends the search instead of falling through to the next name. 1000
    // is accepted; 0, 1000x and 4294967295, which is (uid_t)-1, are refused.
    if (*end != '\0' || value == 0 || value > 0xfffffffeUL) return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UserSession> invoking_user_session() {
  if (::geteuid() != 0) return std::nullopt;
  auto uid = invoking_uid();
  if (!uid) return std::nullopt;
  std::string buffer(1 << 16, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid can return 0 with found null. The strings in found point into buffer, which
  // must outlive their last use below.
  if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  UserSession session;
  session.account.uid = found->pw_uid;
  session.account.gid = found->pw_gid;
  int count = 64;
  std::vector<gid_t> groups(count);
  // With more than 64 groups the call fails and sets count to the number needed, so the second
  // call has room.
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
  }
  groups.resize(count);
  session.account.groups = groups;

  for (char** item = environ; *item; ++item) {
    std::string text = *item;
    size_t equals = text.find('=');
    if (equals != std::string::npos) session.environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  session.environment["HOME"] = found->pw_dir;
  session.environment["USER"] = found->pw_name;
  session.environment["LOGNAME"] = found->pw_name;
  session.environment["SHELL"] = found->pw_shell;
  session.environment.erase("MAIL");
  // The user's own runtime folder, never root's; the bus in it unless one was kept.
  std::string runtime = "/run/user/" + std::to_string(*uid);
  std::error_code error;
  session.environment.erase("XDG_RUNTIME_DIR");
  if (std::filesystem::is_directory(runtime, error)) session.environment["XDG_RUNTIME_DIR"] = runtime;
  if (!session.environment.contains("DBUS_SESSION_BUS_ADDRESS") &&
      std::filesystem::is_socket(runtime + "/bus", error)) {
    session.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
  }
  return session;
}

void start_in_invoking_session(SpawnOptions& options) {
  auto session = invoking_user_session();
  if (!session) return;
  options.account = session->account;
  options.environment = session->environment;
}
