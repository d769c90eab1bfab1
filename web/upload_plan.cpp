/*
 * Decides what the upload form accepts, what is sent and how a job is reported, with no browser
 * calls of its own. check_form() yields the Form that start_body() turns into the start request,
 * and the answer to that request seeds a ChunkPlan. The caller then alternates between sending the
 * bytes from offset() to slice_end() and passing the result to record(), which moves the offset,
 * allows another try or stops the plan. The worker's offsets are used only when they lie inside
 * the file.
 */
#include "web/upload_plan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace upload {

namespace {
using dash::at;

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int64_t> whole_number(std::string_view text) {
  text = trimmed(text);
  // Digits alone are let through, so signs and "1.5" give no number. from_chars() then reports
  // overflow: 9223372036854775808 is one past the int64_t maximum and gives none either.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Split at the first separator; without one both halves are the whole text.
std::pair<std::string_view, std::string_view> halves(std::string_view text, char separator) {
  size_t at_separator = text.find(separator);
  if (at_separator == std::string_view::npos) return {text, text};
  return {text.substr(0, at_separator), text.substr(at_separator + 1)};
}

// A byte offset the worker named, when it lies inside the file.
std::optional<uint64_t> offset_in(const Json& value, uint64_t size) {
  // The file size itself is a valid offset and means that nothing is left. The parser stores
  // non-negative integers as unsigned; the signed branch rules out negatives before the cast,
  // which would turn -1 into a huge number.
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    uint64_t offset = value.get<uint64_t>();
    return offset <= size ? std::optional(offset) : std::nullopt;
  }
  int64_t offset = value.get<int64_t>();
  if (offset < 0 || static_cast<uint64_t>(offset) > size) return std::nullopt;
  return static_cast<uint64_t>(offset);
}

uint64_t percent(uint64_t part, uint64_t whole) {
  // The product is taken in floating point because part * 100 could wrap in 64 bits. The cast cuts
  // fractions off, so 999 of 1000 gives 99.
  return whole ? static_cast<uint64_t>(static_cast<long double>(part) * 100 / static_cast<long double>(whole))
               : 0;
}

// The answer's `error`, else "HTTP {status}".
std::string error_text(const Json& answer, int status) {
  std::string error = dash::show(at(answer, "error"));
  return error.empty() ? "HTTP " + std::to_string(status) : error;
}

const char* const unexpected_answer = "The worker's answer to a chunk was not understood";
}  // namespace

FormCheck check_form(const std::optional<std::pair<std::string, uint64_t>>& file, std::string_view frames,
                     std::string_view resolution, std::string_view samples) {
  if (!file) return {std::nullopt, "Choose a .blend file first."};
  std::string lower = file->first;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.ends_with(".blend")) return {std::nullopt, "The file must be a .blend."};
  if (file->second < 1) return {std::nullopt, "That file is empty."};
  // "1-24" gives 1 and 24, and "7" gives 7 twice, a single frame. "1-2-3" leaves "2-3" as the end,
  // which whole_number() refuses.
  auto [first, last] = halves(trimmed(frames), '-');
  // Must stay alive until the numbers are read, because width and height are views into it.
  std::string size_text(trimmed(resolution));
  std::transform(size_text.begin(), size_text.end(), size_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Tested before the split, since halves() would read "1080" as 1080 by 1080.
  if (size_text.find('x') == std::string::npos) return {std::nullopt, "Resolution looks like 1920x1080."};
  auto [width, height] = halves(size_text, 'x');
  auto start = whole_number(first), end = whole_number(last);
  auto x = whole_number(width), y = whole_number(height), count = whole_number(samples);
  if (!start || !end || !x || !y || !count) {
    return {std::nullopt, "Check frames (1-24), resolution (1920x1080) and samples (128)."};
  }
  return {Form{file->first, file->second, *start, *end, *x, *y, *count}, ""};
}

Json start_body(const Form& form, const std::string& sha256_hex) {
  return Json{{"filename", form.filename},       {"size", form.size},           {"sha256", sha256_hex},
              {"frame_start", form.frame_start}, {"frame_end", form.frame_end}, {"resolution_x", form.width},
              {"resolution_y", form.height},     {"samples", form.samples}};
}

std::vector<uint64_t> hash_slice_ends(uint64_t size) {
  std::vector<uint64_t> ends;
  // The ends rise and the last equals the size, which hash_next() relies on. Two and a half slices
  // give three ends, exactly two give two with no empty slice, and size 0 gives none.
  for (uint64_t at_byte = 0; at_byte < size; at_byte += hash_slice_bytes) {
    ends.push_back(std::min(at_byte + hash_slice_bytes, size));
  }
  return ends;
}

std::string checking_message(uint64_t slice_end, uint64_t size) {
  return "Checking file… " + std::to_string(percent(slice_end, size)) + "%";
}

ChunkPlan::ChunkPlan(uint64_t size, const Json& start) : size_(size) {
  double chunk = dash::num(at(start, "chunk_bytes"));
  // A missing or too small chunk size becomes 1, so a slice still holds a byte and the upload can
  // advance; a missing or impossible `received` starts at 0.
  chunk_ = chunk >= 1 && std::isfinite(chunk) ? static_cast<uint64_t>(chunk) : 1;
  offset_ = offset_in(at(start, "received"), size).value_or(0);
}

// Size 10, chunk 4 and offset 8 give 10, not 12. Capping the chunk at the size first keeps the sum
// from wrapping when the chunk size is huge.
uint64_t ChunkPlan::slice_end() const { return std::min(offset_ + std::min(chunk_, size_), size_); }

std::string ChunkPlan::progress() const {
  return "Uploading… " + std::to_string(percent(offset_, size_)) + "%";
}

void ChunkPlan::try_again(std::string error) {
  if (++attempts_ >= attempts_per_chunk) stop(std::move(error));
}

void ChunkPlan::record(int status, const Json& answer) {
  if (finished()) return;
  if (status == 0) return try_again("Network error");
  if (status == 401) return stop("Session locked: reload the page and unlock again");
  if (status >= 500) return try_again(error_text(answer, status));
  if (status >= 200 && status < 300) {
    // The worker says where to continue; an answer that does not move on is
    // a failed try, so a confused worker cannot keep the loop going.
    auto received = offset_in(at(answer, "received"), size_);
    if (!received || *received <= offset_) return try_again(unexpected_answer);
    offset_ = *received;
    attempts_ = 0;
    redirects_ = 0;
    return;
  }
  if (status == 409) {
    // The two sides disagree on the offset (a lost answer, a second tab):
    // continue where the worker is, a few times at most without progress.
    auto expected = offset_in(at(answer, "expected_offset"), size_);
    // The increment stands last, so redirects are counted for a usable, different offset alone.
    // The move may go backwards, and it leaves attempts_ as it is. An offset equal to ours, a
    // missing one or one redirect too many ends the plan below.
    if (expected && *expected != offset_ && ++redirects_ <= attempts_per_chunk) {
      offset_ = *expected;
      return;
    }
  }
  stop(error_text(answer, status));
}

SentJob sent_job(const Json& state, std::string_view job_id) {
  for (const Json& job : dash::list(at(state, "jobs"))) {
    if (dash::show(at(job, "id")) != job_id) continue;
    std::string name = dash::show(at(job, "filename")), state_name = dash::show(at(job, "state"));
    if (state_name == "uploading" || state_name == "validating") {
      return {"Checking " + name + " with Blender…", false, false};
    }
    if (state_name == "rejected" || state_name == "failed") {
      std::string reasons;
      for (const Json& problem : dash::list(at(job, "problems"))) {
        reasons += (reasons.empty() ? "" : " · ") + dash::show(problem);
      }
      // Problems are joined, as in "a.blend was rejected: one · two"; with none the job's `error`
      // is used, and with neither the text is "a.blend was rejected."
      if (reasons.empty()) reasons = dash::show(at(job, "error"));
      std::string verdict = name + (state_name == "rejected" ? " was rejected" : " failed");
      return {reasons.empty() ? verdict + "." : verdict + ": " + reasons, true, true};
    }
    static const std::pair<std::string_view, const char*> outcomes[] = {
        {"awaiting_approval", " needs your approval."}, {"queued", " is queued."},
        {"rendering", " is rendering."},                {"done", " is done."},
        {"cancelled", " was cancelled."},               {"expired", " expired."}};
    for (const auto& [word, text] : outcomes) {
      if (word == state_name) return {name + text, true, false};
    }
    // A state outside the table is shown by its own word.
    return {name + ": " + state_name, true, false};
  }
  return {};
}

}  // namespace upload
