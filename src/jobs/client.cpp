/*
 * Carries out the command-line client: it checks the arguments, builds a context from the
 * environment and runs one command against the job API. JSON calls go through client_request,
 * which retries passing failures and folds failed statuses and transport errors into a JSON value
 * with "http_status", so callers inspect the answer with client_answer_failed or by its members.
 * Downloads use send_once instead, a single ranged GET whose raw answer is checked before it
 * reaches the disk. Both paths refuse an answer that came from another origin. Uploads and
 * downloads can be taken up again: the upload follows the offset the worker reports, the download
 * the length of the file on disk.
 */
#include "jobs/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace {

constexpr const char* user_agent = "zuva-render-client/2.0";
constexpr int request_tries = 8;
// Used for a resumed upload when the status answer gives no usable chunk limit.
constexpr uint64_t resume_piece_fallback = 8 * 1024 * 1024;
constexpr size_t read_piece = 8192;
constexpr std::chrono::seconds wait_poll_period{15};

// Drops one leading plus before the decimal parse, so "+24" reads as 24.
std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal<int64_t>(text);
}

// A member that is a JSON whole number of at least 0.
std::optional<int64_t> non_negative_whole(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key)) return std::nullopt;
  const Json& member = value[key];
  if (!member.is_number_integer()) return std::nullopt;
  // is_number_integer holds for signed and unsigned values alike. An unsigned one cannot be
  // negative; a signed one still needs the check below, so -1 gives none. A float such as 8.0 has
  // already been refused.
  if (member.is_number_unsigned()) return json_i64(value, key);
  int64_t number = member.get<int64_t>();
  return number >= 0 ? std::optional<int64_t>(number) : std::nullopt;
}

// An unset variable, an empty one and one that is not valid UTF-8 all count as missing, so callers
// have a single case to handle.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || utf8_lossy(value) != value) return std::nullopt;
  return std::string(value);
}

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The handle owns the stream and closes it on every return path. It is null when the open failed,
// and errno then still holds the reason for the caller's message.
FileHandle open_file(const fs::path& path, const char* mode) {
  return {std::fopen(path.c_str(), mode), std::fclose};
}

// The origin check after redirects: credentials are never used with another
// origin.
std::optional<std::string> origin_change(const OutgoingRequest& request, const HttpOutcome& outcome) {
  // Without a final URL there is nothing to compare, so transport failures pass through as they
  // are. Otherwise only the origins are compared; a redirect within the same origin is accepted.
  if (!outcome.answer || outcome.answer->url.empty()) return std::nullopt;
  if (url_origin(outcome.answer->url) == url_origin(request.url)) return std::nullopt;
  return request.url + " redirected to another site (" + url_origin(outcome.answer->url) +
         "); the key is not sent there";
}

// Gives local failures the same shape as a refusal from the worker. Status 0 means that no usable
// HTTP answer exists, and client_answer_failed counts it as a failure.
Json error_value(const std::string& text, uint16_t status) {
  return {{"error", text}, {"http_status", status}};
}

// The comparison is exact, so the caller passes the name in lower case and the answer's names must
// be in lower case too. The first match wins; a missing header gives "".
std::string header_of(const HttpAnswer& answer, std::string_view lower_name) {
  for (const auto& [name, value] : answer.headers) {
    if (name == lower_name) return value;
  }
  return "";
}

// "bytes <first>-<last>/<size>" of a 206 answer.
struct ContentRange {
  uint64_t first = 0, last = 0, size = 0;
};

// Accepts only the complete form with last inside size, so size is at least 1 and last - first + 1
// cannot underflow. The %n count rejects trailing text: "bytes 0-99/500" ends at 14, its full
// length, while "bytes 0-99/500x" also ends at 14 but is 15 long.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  unsigned long long first = 0, last = 0, size = 0;
  std::string copy(text);
  int end = 0;
  if (std::sscanf(copy.c_str(), "bytes %llu-%llu/%llu%n", &first, &last, &size, &end) != 3 ||
      static_cast<size_t>(end) != copy.size() || last < first || last >= size) {
    return std::nullopt;
  }
  return ContentRange{first, last, size};
}

// None when the size cannot be read, for example because the file does not exist yet;
// client_download then starts at 0.
std::optional<uint64_t> file_size_of(const fs::path& path) {
  std::error_code error;
  uint64_t size = fs::file_size(path, error);
  return error ? std::nullopt : std::optional<uint64_t>(size);
}

// Writes the body at the end of the file (or into a fresh file) in pieces of 8
// KiB.
Status store_body(const fs::path& output, const std::string& body, bool append) {
  FileHandle file = open_file(output, append ? "ab" : "wb");
  if (!file) return fail(context_error(output.string(), errno));
  for (size_t at = 0; at < body.size(); at += read_piece) {
    size_t length = std::min(read_piece, body.size() - at);
    if (std::fwrite(body.data() + at, 1, length, file.get()) != length) {
      return fail(context_error(output.string(), errno));
    }
  }
  // fwrite may only have filled the stream's buffer, so a full disk can first show up here.
  // Without the flush the piece would be reported as stored.
  if (std::fflush(file.get()) != 0) return fail(context_error(output.string(), errno));
  return {};
}

// Makes one try only. An origin change becomes an outcome without an answer, so the caller sees a
// failure and never stores the foreign body.
HttpOutcome send_once(const ClientContext& context, const std::string& path, const std::string& range) {
  OutgoingRequest request = client_http_request(context, "GET", path);
  request.headers.emplace_back("Range", range);
  HttpOutcome outcome = context.agent.send(request);
  if (auto changed = origin_change(request, outcome)) return HttpOutcome{std::nullopt, *changed};
  return outcome;
}

// HTTP ranges include their last byte, hence the minus one: first 100 and length 50 give
// "bytes=100-149". The length must be at least 1.
std::string range_text(uint64_t first, uint64_t length) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
}

// The job's file: the bytes, their SHA-256 and count.
struct FileDigest {
  std::string sha256;
  uint64_t size = 0;
};

// Reads from the current position to the end, which leaves the stream there; read_piece_at seeks
// before each read for that reason. An empty file gives size 0 and the hash of no bytes.
Result<FileDigest> digest_file(std::FILE* file) {
  Sha256Hasher hasher;
  FileDigest digest;
  char buffer[read_piece];
  while (true) {
    size_t got = std::fread(buffer, 1, sizeof buffer, file);
    hasher.update(std::string_view(buffer, got));
    digest.size += got;
    // Only a short read can mean the end or an error. A file of 20000 bytes is read as 8192, 8192
    // and 3616, and the last read leads to the checks below.
    if (got == sizeof buffer) continue;
    if (std::ferror(file)) {
      // An interrupted read is no failure. The bytes it did deliver are already hashed and
      // counted, so clearing the flag and reading on neither loses nor repeats any.
      if (errno == EINTR) {
        std::clearerr(file);
        continue;
      }
      return fail(std::strerror(errno));
    }
    break;
  }
  digest.sha256 = hasher.hex_digest();
  return digest;
}

// Returns fewer bytes than asked when the file ends first; only a stream error is a failure.
Result<std::string> read_piece_at(std::FILE* file, uint64_t offset, uint64_t length) {
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return fail(std::strerror(errno));
  std::string bytes(length, '\0');
  size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  if (got < bytes.size() && std::ferror(file)) return fail(std::strerror(errno));
  bytes.resize(got);
  return bytes;
}

// The name travels inside JSON, which must be valid UTF-8, so a path with no file name or with
// other bytes in it gets a fixed name.
std::string file_name_of(const fs::path& file) {
  std::string name = file.filename().string();
  return name.empty() || utf8_lossy(name) != name ? "scene.blend" : name;
}

// The failure text of an answer that client_answer_failed: its "error" text
// when it has one.
Error answer_failure(const Json& answer) {
  std::string text = json_str(answer, "error");
  return fail(text.empty() ? json_compact(answer) : text);
}

// The piece size the worker takes now (its `chunk_bytes` limit).
uint64_t worker_chunk_bytes(const ClientContext& context) {
  Json status = client_request(context, "GET", client_status());
  if (status.is_object() && status.contains("limits")) {
    if (auto bytes = non_negative_whole(status["limits"], "chunk_bytes")) {
      return std::max<int64_t>(*bytes, 1);
    }
  }
  return resume_piece_fallback;
}

}  // namespace

std::string client_usage() {
  return "velmor client status [<job_id>]\n"
         "velmor client submit scene.blend --frames 1-24 --res 1920x1080 "
         "--samples 128   (--job <id> resumes "
         "an upload)\n"
         "velmor client wait <job_id> out.zip        (waits for the render, "
         "then downloads)\n"
         "velmor client cancel <job_id>\n"
         "velmor client download <job_id> out.zip    (resumes a partial "
         "download)";
}

// Gives the path, not an answer; the worker's own status lies here and a job's status lies below
// it.
std::string client_status() { return "/v1/status"; }

// Splits at the first separator and needs a number on both sides: "1-24" gives 1 and 24, while
// "24" and "-5-10" fail, the latter because its left side is empty. The order and range of the
// numbers are not checked here.
Result<std::pair<int64_t, int64_t>> parse_pair(const std::string& text, char separator) {
  size_t at = text.find(separator);
  if (at != std::string::npos) {
    auto first = parse_i64(std::string_view(text).substr(0, at));
    auto second = parse_i64(std::string_view(text).substr(at + 1));
    if (first && second) return std::pair{*first, *second};
  }
  return fail("bad value " + text);
}

// The first occurrence decides. A name that is the last argument has no value and counts as
// absent.
std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

// ZUVA_KEY wins when set; otherwise both Access variables are needed. Trailing slashes are cut
// from the base because every request path begins with one.
Result<ClientContext> client_context_from_environment() {
  auto url = environment_text("ZUVA_URL");
  if (!url) return fail("set ZUVA_URL");
  while (!url->empty() && url->back() == '/') url->pop_back();
  HeaderList headers;
  if (auto key = environment_text("ZUVA_KEY")) {
    headers.emplace_back("Authorization", "Bearer " + *key);
  } else {
    auto id = environment_text("CF_ACCESS_CLIENT_ID");
    if (!id) return fail("set ZUVA_KEY");
    auto secret = environment_text("CF_ACCESS_CLIENT_SECRET");
    if (!secret) return fail("set CF_ACCESS_CLIENT_SECRET");
    headers.emplace_back("CF-Access-Client-Id", *id);
    headers.emplace_back("CF-Access-Client-Secret", *secret);
  }
  if (ascii_lower(url->substr(0, 7)) == "http://" && !is_loopback_url(*url)) {
    return fail("ZUVA_URL " + *url +
                " is plain http to another machine; the key is only sent over "
                "https (or http to this machine)");
  }
  return ClientContext{*url, std::move(headers), http_agent(300), &std::cout,
                       [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
}

// Each header from the context is also listed by name as a credential, so the agent can tell them
// apart from harmless ones such as User-Agent. A header added to the context later is covered
// without further work.
OutgoingRequest client_http_request(const ClientContext& context, const std::string& method,
                                    const std::string& path) {
  OutgoingRequest request;
  request.method = method;
  request.url = context.base + path;
  request.headers.emplace_back("User-Agent", user_agent);
  for (const auto& header : context.headers) {
    request.headers.push_back(header);
    request.credential_headers.push_back(header.first);
  }
  return request;
}

// Always returns a JSON value and never an error type. A success gives the parsed body, or
// {"error": "bad answer"} when it is not JSON; a failure gives an object with "http_status", which
// is 0 when no answer could be used.
Json client_request(const ClientContext& context, const std::string& method, const std::string& path,
                    const std::optional<ClientBody>& body) {
  // A submission is sent once, because a try whose answer was lost may already have created a job
  // and a repeat could create another. The match is exact, so chunk and complete requests are
  // still retried.
  const int tries = path == "/v1/submit" ? 1 : request_tries;
  for (int attempt = 0;; ++attempt) {
    // The request is built anew for each try, body included, so nothing left from an earlier try
    // is reused.
    OutgoingRequest request = client_http_request(context, method, path);
    if (body) {
      request.headers.emplace_back("Content-Type", body->content_type);
      request.body = body->bytes;
    }
    HttpOutcome outcome = context.agent.send(request);
    // Checked before the outcome is read, so not even a successful answer from another origin is
    // parsed. It is not retried either.
    if (auto changed = origin_change(request, outcome)) return error_value(*changed, 0);
    bool last_try = attempt + 1 >= tries;
    if (outcome.ok()) {
      auto value = parse_json_text(outcome.answer->body);
      return value ? std::move(*value) : Json{{"error", "bad answer"}};
    }
    if (outcome.is_status_failure()) {
      uint16_t status = outcome.answer->status;
      // These statuses mean overload or a gateway trouble that may pass. Any other failure status,
      // such as 404, is returned at once because repeating the request would not help.
      bool passing = status == 429 || status == 502 || status == 503 || status == 504;
      if (!passing || last_try) {
        // A refusal in JSON keeps its members, such as "expected_offset", and gains the status.
        // Anything else, for example a proxy's HTML page, is cut to a short valid UTF-8 text.
        auto value = parse_json_text(outcome.answer->body);
        if (!value || !value->is_object())
          return error_value(utf8_prefix(utf8_lossy(outcome.answer->body), 200), status);
        (*value)["http_status"] = status;
        return std::move(*value);
      }
    } else if (last_try) {
      return error_value("cannot reach the worker: " + outcome.error, 0);
    }
    // Doubles from 3 s up to a cap: 3, 6, 12, 24, 48, 60, 60. Eight tries thus wait 213 s in all,
    // besides the time of the requests. The shift stays small because attempt is at most 6 here.
    const std::chrono::seconds pause(std::min(3 << attempt, 60));
    *context.err << "retrying in " << pause.count() << " s: " << outcome.error << '\n';
    context.err->flush();
    context.sleep(pause);
  }
}

// Looks at "http_status", not at "error": a job status may carry an "error" text about the job
// although the request succeeded. The one exception is the "bad answer" text, which client_request
// returns without a status.
bool client_answer_failed(const Json& answer) {
  if (!answer.is_object()) return false;
  auto status = answer.find("http_status");
  if (status == answer.end()) return json_str(answer, "error") == "bad answer";
  if (!status->is_number_integer()) return true;
  const int64_t code = json_i64(answer, "http_status");
  return code == 0 || code >= 400;
}

Status client_show_status(const ClientContext& context, const std::optional<std::string>& job_id) {
  Json answer = client_request(context, "GET", job_id ? "/v1/status/" + *job_id : client_status());
  *context.out << json_pretty(answer) << '\n';
  context.out->flush();
  // The answer is printed first, so the user sees it in full even when the command then fails.
  if (client_answer_failed(answer)) return answer_failure(answer);
  return {};
}

Status client_cancel(const ClientContext& context, const std::string& job_id) {
  Json answer = client_request(context, "POST", "/v1/cancel/" + job_id);
  *context.out << json_compact(answer) << '\n';
  context.out->flush();
  if (client_answer_failed(answer)) return answer_failure(answer);
  return {};
}

// Both pairs are parsed before the file is opened, so a typing error costs neither hashing nor a
// request. On resume they must still parse, but frames, resolution and samples are sent only with
// a new submission.
Status client_submit(const ClientContext& context, const fs::path& file, const std::string& frames,
                     const std::string& resolution, int64_t samples,
                     const std::optional<std::string>& job_id) {
  auto frame_range = parse_pair(frames, '-');
  if (!frame_range) return std::move(frame_range).take_error();
  auto size = parse_pair(ascii_lower(resolution), 'x');
  if (!size) return std::move(size).take_error();
  // The same handle serves the hash and the upload, so replacing the file under its path in
  // between does not change which file is read.
  FileHandle handle = open_file(file, "rb");
  if (!handle) return fail(context_error(file.string(), errno));
  auto digest = digest_file(handle.get());
  if (!digest) return std::move(digest).take_error();

  std::string id;
  uint64_t piece = 0, offset = 0;
  if (!job_id) {
    Json submission = {{"filename", file_name_of(file)},   {"size", digest->size},
                       {"sha256", digest->sha256},         {"frame_start", frame_range->first},
                       {"frame_end", frame_range->second}, {"resolution_x", size->first},
                       {"resolution_y", size->second},     {"samples", samples}};
    Json answer = client_request(context, "POST", "/v1/submit",
                                 ClientBody{"application/json", json_compact(submission)});
    id = json_str(answer, "job_id");
    // The job id is what marks success here. Without one, the whole answer becomes the error text,
    // whatever shape it has.
    if (id.empty()) return fail(json_compact(answer));
    piece = static_cast<uint64_t>(std::max<int64_t>(json_i64(answer, "chunk_bytes"), 1));
  } else {
    id = *job_id;
    // Resumes where the worker says it stopped. A missing or negative count starts at 0, and the
    // worker can still move the upload on through "expected_offset".
    offset = static_cast<uint64_t>(
        std::max<int64_t>(json_i64(client_request(context, "GET", "/v1/status/" + id), "received"), 0));
    piece = worker_chunk_bytes(context);
  }
  *context.out << "job " << id << '\n';

  // An empty file skips the loop and goes straight to completion, which also keeps the percentage
  // below from dividing by zero.
  while (offset < digest->size) {
    auto bytes = read_piece_at(handle.get(), offset, std::min(piece, digest->size - offset));
    if (!bytes) return std::move(bytes).take_error();
    Json answer =
        client_request(context, "PUT", "/v1/submit/" + id + "/chunk?offset=" + std::to_string(offset),
                       ClientBody{"application/octet-stream", std::move(*bytes)});
    // Tested before "received" because it tells where the worker wants the next chunk, which may
    // lie before or after the one just sent. The loop carries on from there instead of failing.
    if (auto expected = non_negative_whole(answer, "expected_offset")) {
      offset = static_cast<uint64_t>(*expected);
    } else if (auto received = non_negative_whole(answer, "received")) {
      // The worker's count is taken rather than offset plus piece length. With 8 MiB received of
      // 32 MiB the line shows 25%.
      offset = static_cast<uint64_t>(*received);
      *context.out << '\r' << offset * 100 / digest->size << '%';
      context.out->flush();
    } else {
      return fail("upload stopped at " + std::to_string(offset) + ": " + json_compact(answer) +
                  "  (resume with --job " + id + ")");
    }
  }
  Json completion = client_request(context, "POST", "/v1/submit/" + id + "/complete");
  *context.out << '\n' << json_compact(completion) << '\n';
  context.out->flush();
  if (client_answer_failed(completion)) return answer_failure(completion);
  return {};
}

// Polls until the job reaches a final state. "done" goes on to the download, and the four other
// final states return the whole answer as the error.
Status client_wait(const ClientContext& context, const std::string& job_id, const fs::path& output) {
  std::string last_line;
  while (true) {
    Json answer = client_request(context, "GET", "/v1/status/" + job_id);
    std::string state = json_str(answer, "state");
    std::string line = state.empty() ? json_compact(answer)
                                     : state + " " + std::to_string(json_i64(answer, "frames_done")) + "/" +
                                           std::to_string(json_i64(answer, "frames_total"));
    // Prints only when the text changes, so a long render does not repeat the same line at each
    // poll.
    if (line != last_line) {
      *context.out << line << '\n';
      context.out->flush();
      last_line = line;
    }
    if (state == "done") return client_download(context, job_id, output);
    if (state == "failed" || state == "expired" || state == "rejected" || state == "cancelled") {
      return fail(json_compact(answer));
    }
    int64_t status = json_i64(answer, "http_status");
    // These refusals will not pass by waiting. Other failures, such as an unreachable worker, lead
    // to another poll, so a restart of the worker does not end the wait.
    if (status == 401 || status == 403 || status == 404) return fail(json_compact(answer));
    context.sleep(wait_poll_period);
  }
}

// Whatever is already in the output file is taken as the start of this archive, and the next byte
// asked for is the one after it. Each stored piece therefore survives a failure and the same
// command continues from there.
Status client_download(const ClientContext& context, const std::string& job_id, const fs::path& output) {
  const std::string path = "/v1/download/" + job_id;
  uint64_t present = file_size_of(output).value_or(0);
  while (true) {
    HttpOutcome outcome = send_once(context, path, range_text(present, context.download_piece));
    // A 416 is expected when the file is already whole. With 1000 bytes on disk, the probe for
    // byte 0 returns "bytes 0-0/1000" and the sizes match, so the download is finished. Any other
    // size falls through to the failure below.
    if (!outcome.ok() && outcome.is_status_failure() && outcome.answer->status == 416 && present > 0) {
      // Nothing lies past the bytes on disk: complete when the archive is
      // exactly that long.
      HttpOutcome probe = send_once(context, path, range_text(0, 1));
      auto range = probe.ok() ? parse_content_range(header_of(*probe.answer, "content-range")) : std::nullopt;
      if (range && range->size == present) break;
    }
    if (!outcome.ok()) return fail(outcome.error);
    const HttpAnswer& answer = *outcome.answer;
    // A success other than 206 carries the whole archive, so the file is rewritten from the start;
    // appending would duplicate the bytes already there.
    if (answer.status != 206) {
      VELMOR_TRY(store_body(output, answer.body, false));
      break;
    }
    auto range = parse_content_range(header_of(answer, "content-range"));
    // The piece must start exactly at the end of the file and be as long as it claims. With 100
    // bytes present, "bytes 100-199/500" needs a body of 100 bytes, and the next request then
    // starts at 200. Without this check a wrong piece would corrupt the archive silently.
    if (!range || range->first != present || answer.body.size() != range->last - range->first + 1) {
      return fail(context.base + path + ": unexpected piece " + header_of(answer, "content-range"));
    }
    // The first piece creates or truncates the file; later ones are appended, which matches the
    // start checked above.
    VELMOR_TRY(store_body(output, answer.body, present > 0));
    present = range->last + 1;
    if (present >= range->size) break;
  }
  *context.out << "saved " << output.string() << " " << file_size_of(output).value_or(0) << " bytes\n";
  return {};
}

// The environment is read before the command is recognised, so even an unknown command first
// reports a missing setting. A command without its required arguments falls through to the usage
// text.
Status client_main(const std::vector<std::string>& args) {
  if (args.empty()) return fail(client_usage());
  auto context = client_context_from_environment();
  if (!context) return std::move(context).take_error();
  const std::string& command = args[0];
  const std::string* first = args.size() > 1 ? &args[1] : nullptr;
  const std::string* second = args.size() > 2 ? &args[2] : nullptr;
  if (command == "status") return client_show_status(*context, first ? std::optional(*first) : std::nullopt);
  if (command == "cancel" && first) return client_cancel(*context, *first);
  if (command == "submit" && first) {
    auto samples_text = option_value(args, "--samples");
    std::optional<int64_t> samples = samples_text ? parse_i64(*samples_text) : std::nullopt;
    // Without options this submits frame 1 at 1920x1080 with 128 samples. The file must directly
    // follow the command, since only options are looked up by name.
    return client_submit(*context, *first, option_value(args, "--frames").value_or("1-1"),
                         option_value(args, "--res").value_or("1920x1080"), samples.value_or(128),
                         option_value(args, "--job"));
  }
  if (command == "wait" && first && second) return client_wait(*context, *first, *second);
  if (command == "download" && first && second) return client_download(*context, *first, *second);
  return fail(client_usage());
}
