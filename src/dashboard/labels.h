// Small read-only readers the dashboard views share: the people-facing label
// of a job's requester, the renders the owner started by hand (as the watch
// last reported them), the relay link's description and the owner's name.
// None writes anything; any request thread may call them once the worker
// state is published.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/util.h"

// "key:render-box" -> "render-box", "dashboard:PC" -> "Dashboard (PC)", a
// service token listed in access_allowed_common_names -> "Codex Cloud".
std::string requester_label(std::string_view requester);

// The watch's renders from <data>/local/status.json, each with pause_asked;
// empty when the file is missing, bad or more than 20 seconds old.
Json local_renders();
bool local_render_exists(std::string_view id);
// <data>/local, where the watch keeps its status, previews and pause requests.
fs::path local_renders_dir();

// {connected, error, name, url} of the configuration's relay object; null without one.
Json relay_status();

// The owner's first name, worked out once per process (may be empty).
const std::string& owner_name();
// How owner_name finds it: the first account named in config.json's
// local_owners, else the worker's own account; its full name, else its login;
// the first word with its first character upper-cased.
std::string owner_name_from_accounts(const Json& config);
