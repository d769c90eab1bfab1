#include "dashboard/dashboard.h"

#include "runtime/app.h"

HttpResponse route_dashboard(const HttpRequest&, const std::vector<std::string>&, DashboardListener,
                             const std::string&) {
  return error_response(404, "not found");
}

std::optional<HttpResponse> check_local_dashboard_head(const HttpRequest& request) {
  // The page is for this PC only: a browser sent here by another site's DNS
  // name (rebinding) or posting from another origin is refused.
  std::string port = std::to_string(config_port(app().config, "dashboard_port", 8932));
  std::string host = header_value(request, "host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return error_response(421, "bad host");
  if (request.method != "GET" && request.method != "POST") return error_response(405, "method not allowed");
  if (request.method == "POST" && request.headers.contains("origin")) {
    std::string origin = header_value(request, "origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
      return error_response(403, "bad origin");
    }
  }
  return std::nullopt;
}

HttpResponse serve_local_dashboard(HttpRequest request) {
  if (auto refusal = check_local_dashboard_head(request)) return std::move(*refusal);
  return route_dashboard(request, split_path(request.path), DashboardListener::local, "local");
}
