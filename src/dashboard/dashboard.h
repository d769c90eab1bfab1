// The owner's dashboard on both listeners: serve_local_dashboard is the
// handler of the local dashboard port (127.0.0.1:<dashboard_port>), and
// route_dashboard answers every /dashboard path, for the API router too.
// Both run on request threads.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"

class HttpServer;

enum class DashboardListener { remote, local };

// `segments`: the path segments after "dashboard" (or the whole path on the
// local listener); `identity`: who the caller is ("owner", an Access e-mail, "local").
HttpResponse route_dashboard(const HttpRequest& request, const std::vector<std::string>& segments,
                             DashboardListener listener, const std::string& identity);
// The refusal of a request of the local listener, or none when it may go on:
// 421 "bad host", 405 "method not allowed", 403 "bad origin", in that order.
// It reads only the head, so the listener may run it before reading a body.
std::optional<HttpResponse> check_local_dashboard_head(const HttpRequest& request);
// Admits the request as check_local_dashboard_head does and hands it to route_dashboard.
HttpResponse serve_local_dashboard(HttpRequest request);
// Serves the local dashboard on the listener until it fails or is closed:
// connections whose far end belongs to a user other than the worker's, root
// or a local_owners account are closed as they are accepted, then each
// request meets check_local_dashboard_head and serve_local_dashboard.
void serve_local_dashboard_listener(HttpServer& server);
