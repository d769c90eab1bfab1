// The owner's dashboard on both listeners: serve_local_dashboard is the
// handler of the local dashboard port (127.0.0.1:<dashboard_port>), and
// route_dashboard answers every /dashboard path, for the API router too.
// Both run on request threads.
#pragma once
#include <string>
#include <vector>

#include "base/http.h"

enum class DashboardListener { remote, local };

// `segments`: the path segments after "dashboard" (or the whole path on the
// local listener); `identity`: who the caller is ("owner", an Access e-mail, "local").
HttpResponse route_dashboard(const HttpRequest& request, const std::vector<std::string>& segments,
                             DashboardListener listener, const std::string& identity);
// Admits a request of the local listener (its user, Host, method and Origin,
// local_request_refusal in dashboard/local_listener.h) and hands it to route_dashboard.
HttpResponse serve_local_dashboard(HttpRequest request);
