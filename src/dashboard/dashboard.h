// The owner's dashboard on both listeners: serve_local_dashboard is the
// handler of the local dashboard port (127.0.0.1:<dashboard_port>), and
// route_dashboard answers every /dashboard path, for the API router too.
// Both run on request threads.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"

enum class DashboardListener { remote, local };

// `segments`: the path segments after "dashboard" (or the whole path on the
// local listener); `identity`: who the caller is ("owner", an Access e-mail, "local").
HttpResponse route_dashboard(const HttpRequest& request, const std::vector<std::string>& segments,
                             DashboardListener listener, const std::string& identity);
// The Host, method and Origin checks of the local listener, on the request
// head: the refusal, or none. The listener runs them before reading a body.
std::optional<HttpResponse> check_local_dashboard_head(const HttpRequest& request);
// Checks the request as check_local_dashboard_head does and hands it to
// route_dashboard.
HttpResponse serve_local_dashboard(HttpRequest request);
