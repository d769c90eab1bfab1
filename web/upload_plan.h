// The browser upload's pure part: checking the form, the slices the file is
// hashed in, and the chunk loop's rules (where to continue, when to try
// again, when to give up). No browser calls, so the tests build it for the
// host too. Single-threaded like the page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/text.h"

namespace upload {

using dash::Json;

struct Form {
  std::string filename;
  uint64_t size = 0;
  int64_t frame_start = 0, frame_end = 0, width = 0, height = 0, samples = 0;
};

struct FormCheck {
  std::optional<Form> form;
  std::string error;  // when there is no form
};
// The chosen file (none when nothing was chosen) and the three text fields.
FormCheck check_form(const std::optional<std::pair<std::string, uint64_t>>& file, std::string_view frames,
                     std::string_view resolution, std::string_view samples);
// The body of /upload/start.
Json start_body(const Form& form, const std::string& sha256_hex);

constexpr uint64_t hash_slice_bytes = 8388608;
// The end of each slice the file is read in for hashing.
std::vector<uint64_t> hash_slice_ends(uint64_t size);
std::string checking_message(uint64_t slice_end, uint64_t size);

// The chunk loop: where the next chunk starts, and what each answer means.
// The worker decides where to continue: a success's `received`, or a 409's
// `expected_offset` when the two sides disagree.
class ChunkPlan {
 public:
  // `start` is the /upload/start answer (chunk_bytes, received).
  ChunkPlan(uint64_t size, const Json& start);

  bool finished() const { return failed() || offset_ >= size_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  uint64_t offset() const { return offset_; }
  uint64_t slice_end() const;
  std::string progress() const;  // "Uploading… 40%"

  // One chunk's answer; status 0 when the request did not reach the worker.
  void record(int status, const Json& answer);

  static constexpr int attempts_per_chunk = 3;

 private:
  void try_again(std::string error);
  void stop(std::string error) { error_ = std::move(error); }

  uint64_t size_;
  uint64_t chunk_;
  uint64_t offset_;
  int attempts_ = 0;   // failed sends since the last accepted chunk
  int redirects_ = 0;  // 409 moves since the last accepted chunk
  std::string error_;
};

// What the upload form says about the job it sent, from a /state answer: the
// scene check still running, or how it ended. `settled` once the job has left
// the check, and when it is no longer listed (the text is then empty).
struct SentJob {
  std::string text;
  bool settled = true;
  bool refused = false;  // rejected or failed
};
SentJob sent_job(const Json& state, std::string_view job_id);

}  // namespace upload
