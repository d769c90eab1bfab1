// What the job drawer shows besides the job itself: the tail of a job's
// Blender output, its newest rendered frame, and the preview of a render the
// owner started by hand. Answers carry the dashboard's security headers.
// Reads files only; any request thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

enum class JobFile { log, frame };

// `job_id` has passed is_job_id. The log: 200 {"log": the last 12,000 bytes
// of validate.log and render.log, each under a "── name ──" line, at most
// 14,000 characters}; the frame: the newest f_*.png. 404 "no such job" or
// "no frames".
HttpResponse job_log_or_frame(JobFile kind, const std::string& job_id);
// <data>/local/<id>.png of a hand-started render the watch lists now; none
// when it does not list the id (the route then matches nothing).
std::optional<HttpResponse> local_frame(std::string_view id);
