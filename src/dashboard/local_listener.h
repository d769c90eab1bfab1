// The local dashboard listener's admission rules: which connections and
// requests of 127.0.0.1:<dashboard_port> reach the dashboard. A connection
// must come from the worker's own user, root, or a user that config.json
// names in local_owners (checked as it is accepted); a request must name this
// listener as its Host (no DNS rebinding), use GET or POST, and a POST's
// Origin, when sent, must be this listener. Stateless but for the log of
// refused users; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

// The two Host values this listener answers: "127.0.0.1:<port>" and "localhost:<port>".
std::vector<std::string> local_allowed_hosts();
bool is_allowed_origin(const std::vector<std::string>& allowed_hosts, std::string_view origin);
// Whether the user owning the far end of the connection may use the local
// dashboard. The first refusal of each user is logged.
bool is_local_owner_connection(const TcpAddress& peer, const TcpAddress& local);

// check_local_dashboard_head and serve_local_dashboard_listener are declared
// in dashboard/dashboard.h for the worker's start-up.
