#include "dashboard/local_listener.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "dashboard/answers.h"
#include "dashboard/dashboard.h"
#include "os/accounts.h"
#include "os/socket_owner.h"
#include "runtime/app.h"
#include "runtime/http_server.h"

std::vector<std::string> local_allowed_hosts() {
  std::string port = std::to_string(config_port(app().config, "dashboard_port", 8932));
  return {"127.0.0.1:" + port, "localhost:" + port};
}

bool is_allowed_origin(const std::vector<std::string>& allowed_hosts, std::string_view origin) {
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                     [&](const std::string& host) { return origin == "http://" + host; });
}

namespace {
bool is_local_owner(uint32_t uid) {
  if (uid == 0 || uid == effective_user_id()) return true;
  for (const Json& owner : json_array(app().config, "local_owners")) {
    if (owner.is_string()) {
      auto account = account_by_name(owner.get<std::string>());
      if (account && account->uid == uid) return true;
    } else if (owner.is_number_unsigned() && owner.get<uint64_t>() == uid) {
      return true;
    }
  }
  return false;
}

// One line per refused user (and one for connections of nobody's), however
// many connections it makes.
void log_refused_user(std::optional<uint32_t> uid) {
  static std::mutex lock;
  static std::set<std::optional<uint32_t>> logged;
  std::lock_guard guard(lock);
  if (!logged.insert(uid).second) return;
  log_line(uid ? "local dashboard: connections of user " + std::to_string(*uid) + " are refused"
               : "local dashboard: connections without an owning user are refused");
}
}  // namespace

bool is_local_owner_connection(const TcpAddress& peer, const TcpAddress& local) {
  // The far end's socket has the peer's address as its own and ours as its far end.
  auto uid = tcp_socket_owner(peer, local);
  if (uid && is_local_owner(*uid)) return true;
  log_refused_user(uid);
  return false;
}

std::optional<HttpResponse> check_local_dashboard_head(const HttpRequest& request) {
  // The page is for this PC only: a browser sent here by another site's DNS
  // name (rebinding) or posting from another origin is refused.
  std::vector<std::string> hosts = local_allowed_hosts();
  std::string host = header_value(request, "host");
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return dashboard_error(421, "bad host");
  if (request.method != "GET" && request.method != "POST") return dashboard_error(405, "method not allowed");
  std::string origin = header_value(request, "origin");
  if (request.method == "POST" && !origin.empty() && !is_allowed_origin(hosts, origin)) {
    return dashboard_error(403, "bad origin");
  }
  return std::nullopt;
}

HttpResponse serve_local_dashboard(HttpRequest request) {
  if (auto refusal = check_local_dashboard_head(request)) return std::move(*refusal);
  return route_dashboard(request, split_path(request.path), DashboardListener::local, "local");
}

void serve_local_dashboard_listener(HttpServer& server) {
  // Other accounts of this PC reach 127.0.0.1 too, and the page acts as the
  // owner: their connections are closed as they are accepted.
  serve_requests(server, serve_local_dashboard, check_local_dashboard_head, is_local_owner_connection);
}
