// The dashboard's activity feed: what recently happened to jobs and when the
// worker came up or was stopped, read from the end of the server log on every state
// request and reworded for the owner. No store of its own; any thread.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/util.h"

// At most `limit` items {t, msg} from the log text, newest line first: the
// job, start-up and stop lines, their local time stamps as Unix seconds.
Json activity_feed_from_log(std::string_view log_text, size_t limit);
// The feed of the last 300,000 bytes of <data>/logs/server.log, at most 60 items.
Json activity_feed();
