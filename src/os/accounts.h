// The machine's user accounts (the account database: /etc/passwd and
// whatever NSS adds) and the machine's own name. Stateless; any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct Account {
  uint32_t uid = 0;
  std::string login;      // "ana"
  std::string full_name;  // the first comma-separated piece of the GECOS field; may be empty
  uint32_t gid = 0;       // the primary group
  std::string home;
};

std::optional<Account> account_by_id(uint32_t uid);
std::optional<Account> account_by_name(std::string_view login);
// The account of a login name or a numeric uid on the system under `root`:
// the account database for "/", else <root>/etc/passwd.
std::optional<Account> account_under(const std::filesystem::path& root, std::string_view login_or_uid);
// The id of a group on the system under `root` (the group database, else <root>/etc/group).
std::optional<uint32_t> group_under(const std::filesystem::path& root, std::string_view name);

// Run as root, makes this process the owner of the folder (its user and group,
// no supplementary groups) for good, so that the files it writes there are
// that owner's; nothing happens when not root or when root owns the folder.
Status become_owner_of(const std::filesystem::path& folder);
// The user this process runs as (its effective uid).
uint32_t effective_user_id();
// The machine's host name; empty when it cannot be read.
std::string host_name();
