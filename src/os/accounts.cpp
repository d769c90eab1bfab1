/*
 * Looks up users and groups, reads the host name and lets a root process take on the identity of a
 * folder's owner. For the root "/" the lookups ask the C library's account database; for another
 * root they read that tree's etc/passwd and etc/group directly. Results are copied into values of
 * their own, because the C library's entries point into buffers that do not last.
 */
#include "os/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/util.h"

namespace {
Account account_of(const passwd& entry);

template <class Lookup>
std::optional<Account> look_up(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer grows fourfold from 4096 up to 1048576 bytes while the entry does not fit. After
    // that, too long, failed and not found all give nullopt.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return account_of(*found);
  }
}

Account account_of(const passwd& entry) {
  std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
  // Only the part of the gecos field before the first comma is kept: "Render Desk,Room 4" gives
  // "Render Desk". Without a comma the whole text stays.
  return Account{entry.pw_uid, entry.pw_name ? entry.pw_name : "", gecos.substr(0, gecos.find(',')), entry.pw_gid,
                 entry.pw_dir ? entry.pw_dir : ""};
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File open_account_file(const std::filesystem::path& file) { return File(std::fopen(file.c_str(), "re"), std::fclose); }

}  // namespace

std::optional<Account> account_by_id(uint32_t uid) {
  return look_up([uid](passwd* entry, char* buffer, size_t size, passwd** found) {
    return getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::optional<Account> account_by_name(std::string_view login) {
  std::string name(login);
  return look_up([&name](passwd* entry, char* buffer, size_t size, passwd** found) {
    return getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

uint32_t effective_user_id() { return ::geteuid(); }

std::string host_name() {
  char name[256] = {};
  // One byte is held back so that the zeroed array always ends the string, even for a cut name.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<Account> account_under(const std::filesystem::path& root, std::string_view login_or_uid) {
  // Text that parses as a number is taken as a uid only, never tried as a login name.
  auto uid = parse_decimal<uint32_t>(login_or_uid);
  if (root == "/") return uid ? account_by_id(*uid) : account_by_name(login_or_uid);
  File file = open_account_file(root / "etc/passwd");
  if (!file) return std::nullopt;
  while (passwd* entry = fgetpwent(file.get())) {
    if (uid ? entry->pw_uid == *uid : login_or_uid == entry->pw_name) return account_of(*entry);
  }
  return std::nullopt;
}

std::optional<uint32_t> group_under(const std::filesystem::path& root, std::string_view name) {
  std::string wanted(name);
  if (root == "/") {
    std::vector<char> buffer(1 << 16);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
  File file = open_account_file(root / "etc/group");
  if (!file) return std::nullopt;
  while (group* entry = fgetgrent(file.get())) {
    if (wanted == entry->gr_name) return entry->gr_gid;
  }
  return std::nullopt;
}

Status become_owner_of(const std::filesystem::path& folder) {
  // Only root can change identity; for others, and for a folder owned by root, the process stays
  // as it is and this counts as success.
  if (::geteuid() != 0) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(folder.string() + ": " + std::strerror(errno));
  if (info.st_uid == 0) return {};
  // The user must change last: once root is given up, the groups can no longer be set. Dropping
  // the extra groups first keeps root's memberships from staying with the new user.
  if (::setgroups(0, nullptr) != 0 || ::setgid(info.st_gid) != 0 || ::setuid(info.st_uid) != 0) {
    return fail("cannot act as the owner of " + folder.string() + ": " + std::strerror(errno));
  }
  return {};
}
