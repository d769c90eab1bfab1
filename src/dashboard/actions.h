// The owner's buttons: switch the worker off and on from the dashboard, pause
// and resume a render started by hand on the PC, and approve, reject or
// cancel a job. Approve, reject and cancel hold app().job_lock from loading
// the job to the end of its change. Any request thread.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/util.h"

struct ActionResult {
  uint16_t status;
  Json body;  // {"ok": true} or {"error": text}
};

// `body`: {"action": text, "job_id": text}; `actor`: who pressed the button
// ("PC dashboard", "phone/remote (...)", "app on ..."), for the log and the job.
ActionResult job_action(const Json& body, std::string_view actor);
