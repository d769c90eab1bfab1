/*
 * Builds the JSON view of one job from its stored record and the files in its folder. Frame files
 * give the count and size of the output, progress.json the device and a first value for the last
 * frame's time, and the tail of render.log the frame times behind the average and the estimate.
 * Values that cannot be worked out become null. The view is computed afresh on each call and
 * writes nothing.
 */
#include "dashboard/job_view.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <numeric>

#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "os/file_sizes.h"

namespace {
// Returns a reference into `object`, or to one shared null when the key is missing. The object
// must outlive the result, so don't pass a temporary and keep the reference.
const Json& copied(const Json& object, const char* key) {
  static const Json null;
  return object.is_object() && object.contains(key) ? object[key] : null;
}

std::optional<double> as_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A double as JSON, null when it is not finite.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// The seconds group also accepts text such as "1.2.3"; frame_seconds drops such a value when the
// number parse stops early.
const RE2& frame_done_regex() {
  static const RE2 pattern(R"(FRAME_DONE (\d+) ([\d.]+)s)");
  return pattern;
}
}  // namespace

// Gives the seconds in log order, so the last entry is the latest frame: "FRAME_DONE 12 3.50s"
// adds 3.5.
std::vector<double> frame_seconds(std::string_view render_log) {
  std::vector<double> times;
  // Every match begins with the pattern's literal start, so the pattern is
  // tried only where that text stands (the log is mostly Blender's own lines).
  constexpr std::string_view start = "FRAME_DONE ";
  for (size_t at = render_log.find(start); at != std::string_view::npos; at = render_log.find(start, at)) {
    re2::StringPiece rest(render_log.data() + at, render_log.size() - at);
    re2::StringPiece seconds;
    if (!RE2::Consume(&rest, frame_done_regex(), nullptr, &seconds)) {
      // Moves past this start text, otherwise the next search would find the same place again and
      // never end.
      at += 1;
      continue;
    }
    // `rest` now begins after the match, so the search goes on from there.
    at = static_cast<size_t>(rest.data() - render_log.data());
    double value = 0;
    auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    if (error == std::errc() && end == seconds.data() + seconds.size()) times.push_back(value);
  }
  return times;
}

// True while the view's elapsed time grows with the clock even though no file changes, so a view
// kept from earlier goes stale. job_view uses the same test to choose its end time, which keeps
// the two in step.
bool job_view_follows_clock(const Json& job) {
  return json_str(job, "state") == "rendering" && !as_number(copied(job, "finished"));
}

Json job_view(const Json& job, std::optional<int64_t> queue_pos) {
  std::string id = json_str(job, "id");
  std::string state = json_str(job, "state");
  const Json& settings = copied(job, "settings");
  int64_t frames_total = job_frame_count(settings);

  fs::path folder = job_dir(id);
  // The id comes from job.json; only a real job id names a folder to read.
  bool readable = is_job_id(id);
  std::vector<std::string> frames = readable ? frame_files(id) : std::vector<std::string>();
  uint64_t out_bytes = 0;
  // A file whose size cannot be had counts as 0 bytes.
  for (const auto& size : file_sizes_in(folder / "frames", frames)) out_bytes += size.value_or(0);
  auto frames_done = static_cast<int64_t>(frames.size());

  Json progress = !readable ? Json() : read_regular_json_file(folder / "progress.json").value_or(Json());
  std::optional<double> started = as_number(copied(job, "started"));
  std::vector<double> times;
  // Only the last 200,000 bytes are read, so on a long log the average covers the recent frames
  // rather than the whole render.
  if (started && readable) times = frame_seconds(read_tail(folder / "render.log", 200'000).value_or(""));

  // A recorded finish wins, and the current time stands in only while rendering. A job with a
  // start but no finish in any other state therefore has no elapsed time.
  std::optional<double> end_time = as_number(copied(job, "finished"));
  if (job_view_follows_clock(job)) end_time = now_secs();

  // The value from progress.json is a fallback; a time found in the log replaces it below.
  Json elapsed, avg_frame, last_frame = copied(progress, "last_frame_seconds"), eta;
  if (started && end_time) elapsed = finite_or_null(*end_time - *started);
  if (!times.empty()) {
    double average = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    avg_frame = finite_or_null(average);
    last_frame = finite_or_null(times.back());
    if (state == "queued" || state == "rendering") {
      // Average time multiplied by the frames left: at 4 seconds a frame with 40 of 100 done, the
      // estimate is 240 seconds. It needs at least one time from the log, so a job without a start
      // time gets none.
      eta = finite_or_null(average * static_cast<double>(frames_total - frames_done));
    }
  }
  const Json& requester = copied(job, "requester");
  Json label;
  // A missing or null requester stays null in the view, while another value that is not text is
  // labelled as an empty name.
  if (!requester.is_null()) label = requester_label(requester.is_string() ? requester.get<std::string>() : "");

  return Json{{"id", id},
              {"state", state},
              {"filename", copied(settings, "filename")},
              {"size", copied(settings, "size")},
              {"received", json_i64(job, "received")},
              {"frame_start", copied(settings, "frame_start")},
              {"frame_end", copied(settings, "frame_end")},
              {"frames_total", frames_total},
              {"frames_done", frames_done},
              {"res", std::to_string(json_i64(settings, "resolution_x")) + "x" +
                          std::to_string(json_i64(settings, "resolution_y"))},
              {"samples", copied(settings, "samples")},
              {"requester", label},
              {"created", copied(job, "created")},
              {"updated", copied(job, "updated")},
              {"started", copied(job, "started")},
              {"finished", copied(job, "finished")},
              {"approved_at", copied(job, "approved_at")},
              {"elapsed", elapsed},
              {"avg_frame", avg_frame},
              {"last_frame", last_frame},
              {"eta", eta},
              {"out_bytes", out_bytes},
              {"has_preview", frames_done > 0},
              {"latest_frame", frames.empty() ? Json() : Json(frames.back())},
              {"error", copied(job, "error")},
              {"problems", copied(job, "problems")},
              {"scene", copied(job, "scene_info")},
              {"device", copied(progress, "device")},
              {"note", copied(job, "note")},
              {"queue_pos", queue_pos ? Json(*queue_pos) : Json()},
              {"sha_ok", copied(job, "sha256_verified")}};
}
