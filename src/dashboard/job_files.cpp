/*
 * Reads a job's log tails or newest frame, and the preview of a render started by hand, and wraps
 * them as dashboard answers. Nothing is cached, so each request sees the files as they are then.
 */
#include "dashboard/job_files.h"

#include "dashboard/answers.h"
#include "dashboard/labels.h"
#include "jobs/jobs.h"
#include "monitor/watch.h"
#include "os/file.h"

namespace {
constexpr uint64_t log_tail_bytes = 12'000;
constexpr size_t log_characters = 14'000;

// The last `count` characters (scalar values) of UTF-8 text.
std::string last_characters(const std::string& text, size_t count) {
  size_t characters = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++characters == count) {
      return text.substr(i - 1);
    }
  }
  return text;
}
}  // namespace

HttpResponse job_log_or_frame(JobFile kind, const std::string& job_id) {
  fs::path folder = job_dir(job_id);
  std::error_code error;
  if (!fs::is_directory(folder, error)) return dashboard_error(404, "no such job");
  if (kind == JobFile::frame) {
    std::vector<std::string> frames = frame_files(job_id);
    if (frames.empty()) return dashboard_error(404, "no frames");
    auto bytes = read_regular_file(folder / "frames" / frames.back());
    // The frame can vanish between listing and reading, which is answered like having none.
    if (!bytes) return dashboard_error(404, "no frames");
    return png_response(std::move(*bytes));
  }
  std::string text;
  // render.log goes last because the trim below cuts from the front. With two full ASCII tails of
  // 12,000 bytes, the render part survives whole and just under 2,000 characters of validate.log
  // remain.
  for (const char* name : {"validate.log", "render.log"}) {
    if (auto tail = read_tail(folder / name, log_tail_bytes)) {
      text += "\u2500\u2500 " + std::string(name) + " \u2500\u2500\n" + *tail + "\n";
    }
  }
  return dashboard_json(200, Json{{"log", last_characters(text, log_characters)}});
}

std::optional<HttpResponse> local_frame(std::string_view id) {
  // The path itself is not used; without this check the id must not be joined into the file name
  // below.
  auto preview = pause_request_path(local_renders_dir(), id);  // checks that the id is a plain name
  if (!preview || !local_render_exists(id)) return std::nullopt;
  auto bytes = read_regular_file(local_renders_dir() / (std::string(id) + ".png"));
  if (!bytes) return dashboard_error(404, "no frames");
  return png_response(std::move(*bytes));
}
