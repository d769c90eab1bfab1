// One job as the dashboard shows it (JobView): the submitted settings, the
// requester's label, the times, and what the job folder and the render log
// say (frames written, their size, the newest frame, frame times, time
// left). Reads files only; never fails; any request thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/util.h"

// `queue_pos`: the job's 1-based place among the queued jobs, or none.
Json job_view(const Json& job, std::optional<int64_t> queue_pos);
// Whether the job's view changes with the clock alone: a render without a
// `finished` time ends now, so its elapsed time grows.
bool job_view_follows_clock(const Json& job);

// The seconds of each "FRAME_DONE <n> <s>s" line of a render log, in order;
// a line whose seconds do not read as a number is skipped.
std::vector<double> frame_seconds(std::string_view render_log);
