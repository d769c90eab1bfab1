// The front end's state for the life of the page. Single-threaded: every
// handler runs to completion on the browser's event loop.
#pragma once
#include <optional>
#include <string>

#include "web/route.h"
#include "web/text.h"

namespace dash {

struct PageState {
  PageMeta meta;  // csrf is replaced by the session's once signed in
  std::string pair_token;
  std::optional<ConnectorRequest> connector;
  std::string history_filter = "all";
  double last_activity_ms = 0;
  Json session;  // the last /session answer; null until loaded and after "locked"
  Json state;    // the last /state answer
  Json settings;
  Json connect;
  bool signed_in = false;
  int state_failures = 0;
  bool first_load_done = false;
  bool action_busy = false;
  int poll_timer = 0;
  int toast_timer = 0;
  int lock_refresh_timer = 0;
  int live_timer = 0;
};

PageState& page();

}  // namespace dash
