/*
 * Serves the dashboard page and its assets, and checks requests to the local listener before they
 * are routed. serve_local_dashboard runs the head check first and routes only when that gives no
 * refusal. Both listeners share route_dashboard, which tells them apart by the listener value: it
 * picks the page's mount, its API prefix and whether a CSRF token is handed over.
 */
#include "dashboard/dashboard.h"

#include "dashboard/page.h"
#include "runtime/app.h"

namespace {
// The page runs only this origin's scripts (and may compile its module), no
// inline script, and reaches nothing outside its own origin.
HttpResponse& add_security_headers(HttpResponse& response) {
  set_header(response, "X-Frame-Options", "DENY");
  set_header(response, "X-Content-Type-Options", "nosniff");
  set_header(response, "Referrer-Policy", "no-referrer");
  set_header(response, "Cache-Control", "no-store");
  set_header(response, "Permissions-Policy",
             "publickey-credentials-get=(self), publickey-credentials-create=(self), camera=(), "
             "microphone=(), geolocation=()");
  set_header(response, "Content-Security-Policy",
             "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src "
             "'self' data: blob:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'");
  return response;
}
}  // namespace

HttpResponse route_dashboard(const HttpRequest& request, const std::vector<std::string>& segments,
                             DashboardListener listener, const std::string&) {
  if (request.method == "GET" && segments.empty()) {
    // Only the local page is given app().local_csrf; the remote page is built without a token.
    HttpResponse page = listener == DashboardListener::local
                            ? dashboard_page(PageMount::local, "/api", app().local_csrf)
                            : dashboard_page(PageMount::remote, "/dashboard/api", std::nullopt);
    return add_security_headers(page);
  }
  if (request.method == "GET" && segments.size() == 2 && segments[0] == "assets") {
    // An unknown asset name falls through to the 404 below.
    if (auto asset = dashboard_asset(segments[1])) return add_security_headers(*asset);
  }
  return error_response(404, "not found");
}

std::optional<HttpResponse> check_local_dashboard_head(const HttpRequest& request) {
  // The page is for this PC only: a browser sent here by another site's DNS
  // name (rebinding) or posting from another origin is refused.
  std::string port = std::to_string(config_port(app().config, "dashboard_port", 8932));
  std::string host = header_value(request, "host");
  // The port is part of the comparison: with port 8932, "localhost:8932" passes, while "localhost"
  // alone or another name with that port gets 421. This comes first, so a wrong host is answered
  // the same way whatever the method.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return error_response(421, "bad host");
  if (request.method != "GET" && request.method != "POST") return error_response(405, "method not allowed");
  if (request.method == "POST" && request.headers.contains("origin")) {
    std::string origin = header_value(request, "origin");
    // The origin must match in scheme, host and port; an https origin is refused even for
    // localhost.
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
