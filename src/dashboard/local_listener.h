// The local dashboard listener's admission rules: which requests of
// 127.0.0.1:<dashboard_port> reach the dashboard. A caller must be the
// worker's own user, root, or a user that config.json names in local_owners;
// it must name this listener as its Host (no DNS rebinding), use GET or
// POST, and a POST's Origin, when sent, must be this listener. Stateless;
// any request thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

// The two Host values this listener answers: "127.0.0.1:<port>" and "localhost:<port>".
std::vector<std::string> local_allowed_hosts();
bool is_allowed_origin(const std::vector<std::string>& allowed_hosts, std::string_view origin);
// Whether the user owning the far end of the request's connection may use
// the local dashboard.
bool is_local_owner_connection(const HttpRequest& request);

// check_local_dashboard_head, the listener's admission of a request, is
// declared in dashboard/dashboard.h for the worker's start-up.
