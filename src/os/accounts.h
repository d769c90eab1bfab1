// The machine's user accounts (the account database: /etc/passwd and
// whatever NSS adds) and the machine's own name. Stateless; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Account {
  uint32_t uid = 0;
  std::string login;      // "ana"
  std::string full_name;  // the first comma-separated piece of the GECOS field; may be empty
};

std::optional<Account> account_by_id(uint32_t uid);
std::optional<Account> account_by_name(std::string_view login);
// The user this process runs as (its effective uid).
uint32_t effective_user_id();
// The machine's host name; empty when it cannot be read.
std::string host_name();
