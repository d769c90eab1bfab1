// DashboardState: the one document from which the dashboard draws its
// overview, queue, history, activity feed, render-window card and system
// card. Built anew on every call from the job store, the switch files, the
// settings and limits, the monitor, the relay link and the server log, each
// read under its own lock only (the job lock is not taken). Any thread.
#pragma once
#include <string_view>

#include "base/util.h"

// `mode`: "local" on the PC's own listener, "remote" on the API port.
Json dashboard_state(std::string_view mode);
