// The dashboard router's per-request context. route_dashboard (declared in
// dashboard/dashboard.h, the API router's one way in) builds a
// DashboardCaller for every request, settles its session and dispatches in a
// fixed order: phone-app paths, GET routes, then for POST the Origin test,
// the body, the session, the CSRF token and the recent verification.
#pragma once
#include <optional>
#include <string>

#include "base/http.h"

// The session a request runs under.
struct DashboardSession {
  std::string sid;
  std::string csrf;
  bool recent = false;  // verified less than 900 seconds ago
};

struct DashboardCaller {
  bool is_local = false;
  bool via_relay = false;
  std::string identity;  // "local", "owner" (relay) or the Access e-mail
  std::string mode;      // "local" or "remote"
  std::optional<DashboardSession> session;
  std::string session_token;  // the raw cookie value of a valid remote session
  std::string user_agent;
  std::string actor_label;  // "PC dashboard" or "phone/remote (<device>)"
  std::string client_key;   // where failed sign-in tries are counted; "" locally
  std::string rp_id;
  std::string origin;
};
