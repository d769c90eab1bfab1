// The pure rules of the front end's start-up: reading the page meta and the
// location hash, which page section a hash shows, the poll period, the idle
// rule and the header pill while the worker does not answer. Pure; tested on
// the host.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace dash {

struct PageMeta {
  bool local = false;  // mode "local": the PC's own dashboard
  bool relay = false;  // delivered by the relay site
  std::string base;
  std::string pc;
  std::string vapid;
  std::string csrf;
};
// The meta tag's content; unreadable text reads as an empty meta.
PageMeta parse_meta(std::string_view content);

struct ConnectorRequest {
  std::string client_id, redirect_uri, state, code_challenge;
  bool ok = false;  // response_type "code" with an S256 challenge
};
struct HashArguments {
  std::string pair_token;
  std::optional<ConnectorRequest> connector;
  bool found() const { return !pair_token.empty() || connector.has_value(); }
};
// `#pair=<token>`, any hash whose query form has `pair`, or `#oauth=<query>`.
HashArguments parse_hash(std::string_view hash);

// The section a hash shows: "queue", "history", "connect", "settings",
// "security", "activity" (also for "system"), else "home".
std::string page_of_hash(std::string_view hash);

inline int poll_period_ms(bool relay) { return relay ? 5000 : 3000; }
// Only pages through the relay go idle, after five minutes without input.
inline bool is_idle(bool relay, double now_ms, double last_activity_ms) {
  return relay && now_ms - last_activity_ms > 300000;
}
// The header pills' markup after `failures` failed state loads in a row.
std::string offline_pill(int failures);

}  // namespace dash
