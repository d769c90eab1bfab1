// DashboardState: the one document from which the dashboard draws its
// overview, queue, history, activity feed, render-window card and system
// card. Built on every call from the job views (dashboard/job_views, which
// keeps those of unchanged jobs), the switch files, the settings and limits,
// the monitor, the relay link and the server log, each read under its own
// lock only (the job lock is not taken). Any thread.
#pragma once
#include <string>
#include <string_view>

#include "base/util.h"

// `mode`: "local" on the PC's own listener, "remote" on the API port.
Json dashboard_state(std::string_view mode);
// The same as json_compact writes it, with the kept texts of the job views
// spliced in rather than copied and written again: the answer of api/state.
std::string dashboard_state_text(std::string_view mode);
