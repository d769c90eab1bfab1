// The phone app's one screen: the dashboard's own state document cut down to
// the keys the phone shows, so that phone and dashboard never disagree, plus
// the relay address name and the notification preference. Reads only; any
// request thread.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"

// An object with exactly these keys, each copied whole from `source` (an
// object) or null when it lacks the key or is not an object.
Json pick_keys(const Json& source, const std::vector<std::string>& keys);
// {now, pc, name, worker, gpu, disk, stats, jobs (newest 60), notify_finished}.
Json app_status();
