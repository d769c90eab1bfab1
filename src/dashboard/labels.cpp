/*
 * Gathers small display values from the configuration, the watch's status file, the relay client
 * and the system's accounts. The JSON readers test a value's shape before using it, so a missing
 * or misshapen entry gives an empty or null answer. local_render_exists searches what
 * local_renders returns and so shares its age limit, while owner_name keeps its first result for
 * the life of the process.
 */
#include "dashboard/labels.h"

#include <sstream>

#include "monitor/watch.h"
#include "os/accounts.h"
#include "relay/client.h"
#include "runtime/app.h"

std::string requester_label(std::string_view requester) {
  if (requester.empty()) return "";
  // Prefixes are tested before the configured names, so "key:abc" becomes "abc" even if that list
  // holds "key:abc".
  if (requester.starts_with("key:")) return std::string(requester.substr(4));
  if (requester.starts_with("dashboard:")) return "Dashboard (" + std::string(requester.substr(10)) + ")";
  const Json& config = app().config;
  if (config.is_object() && config.contains("access_allowed_common_names") &&
      config["access_allowed_common_names"].is_array()) {
    for (const Json& name : config["access_allowed_common_names"]) {
      if (name.is_string() && name.get_ref<const std::string&>() == requester) return "Codex Cloud";
    }
  }
  return std::string(requester);
}

fs::path local_renders_dir() { return app().data / "local"; }

Json local_renders() {
  auto status = read_json_file(local_renders_dir() / "status.json");
  if (!status || !status->is_object()) return Json::array();
  double t = status->contains("t") && (*status)["t"].is_number() ? (*status)["t"].get<double>() : 0.0;
  // A missing or non-numeric `t` was read as 0, which is far older than 20 seconds, so such a
  // status is dropped here.
  if (now_secs() - t > 20) return Json::array();
  if (!status->contains("jobs") || !(*status)["jobs"].is_array()) return Json::array();
  return Json(with_pause_asked((*status)["jobs"]));
}

bool local_render_exists(std::string_view id) {
  for (const Json& render : local_renders()) {
    if (json_str(render, "id") == id) return true;
  }
  return false;
}

Json relay_status() {
  const Json& config = app().config;
  if (!config.is_object() || !config.contains("relay") || !config["relay"].is_object()) return nullptr;
  const Json& relay = config["relay"];
  RelayClientStatus link = relay_client_status();
  return Json{{"url", relay_public_url()},
              {"name", relay.contains("name") ? relay["name"] : Json()},
              {"connected", link.connected},
              {"error", link.error ? Json(*link.error) : Json()}};
}

std::string owner_name_from_accounts(const Json& config) {
  std::optional<Account> account;
  for (const Json& owner : json_array(config, "local_owners")) {
    if (owner.is_string()) account = account_by_name(owner.get<std::string>());
    if (account) break;
  }
  // Reached when no listed string resolves to an account; the loop passes over entries that are
  // not strings.
  if (!account) account = account_by_id(effective_user_id());
  if (!account) return "";
  // A full name made only of spaces or tabs counts as absent, so the login is used.
  std::istringstream words(account->full_name.find_first_not_of(" \t") != std::string::npos ? account->full_name
                                                                                           : account->login);
  std::string first;
  words >> first;
  return upper_first_character(first);
}

const std::string& owner_name() {
  static const std::string name = owner_name_from_accounts(app().config);
  return name;
}
