#include "os/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {
template <class Lookup>
std::optional<Account> look_up(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    return Account{found->pw_uid, found->pw_name ? found->pw_name : "", gecos.substr(0, gecos.find(','))};
  }
}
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
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
