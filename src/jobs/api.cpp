/*
 * Answers the worker's remote HTTP API, from the caller check to the finished frames. Admission
 * needs only the request head; its outcome travels in request.admission to route_api_request,
 * which picks the handler by family. The job handlers share job.json and the files beside it, and
 * those that change a job hold the job lock from reading to saving and report success only after
 * the save. A job starts as uploading, grows chunk by chunk, turns to validating once its hash and
 * signature match, and offers its frames when done, failed or cancelled.
 */
#include "jobs/api.h"

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include "access/access.h"
#include "access/auth.h"
#include "access/oauth_discovery.h"
#include "dashboard/dashboard.h"
#include "jobs/jobs.h"
#include "jobs/mcp.h"
#include "jobs/runner.h"
#include "jobs/zip.h"
#include "os/file.h"
#include "runtime/app.h"

namespace {

HttpResponse internal_error() { return error_response(500, "internal error"); }

// For a call that does not fit the job's present state. The state is in the text, so a chunk sent
// to a queued job is answered "job is queued".
HttpResponse job_is(const Json& job) { return error_response(409, "job is " + json_str(job, "state")); }

// ---------------------------------------------------------------------------
// Routing

constexpr const char* api_key_required = "API key required: Authorization: Bearer zg_...";

enum class ApiFamily { job_api, dashboard, mcp, oauth };

// The 401 of a relayed call without an accepted key. It names the Bearer
// scheme, as every 401 must, and tells a caller whose token was refused that
// this token is no good, so that a client with a refresh token uses it. An
// AI connector is also told where its sign-in starts.
HttpResponse api_key_refusal(ApiFamily family, const std::string& token) {
  std::vector<std::string> parameters;
  if (!token.empty()) parameters.push_back("error=\"invalid_token\"");
  std::string base = relay_public_url();
  if (family == ApiFamily::mcp && !base.empty()) {
    parameters.push_back("resource_metadata=\"" + protected_resource_address(base) + "\"");
  }
  std::string challenge = "Bearer";
  // The first parameter follows the scheme after a space and later ones after a comma, giving
  // Bearer error="invalid_token", resource_metadata="...". With no parameters the challenge is the
  // bare scheme.
  for (size_t i = 0; i < parameters.size(); ++i) challenge += (i ? ", " : " ") + parameters[i];
  HttpResponse refusal = error_response(401, api_key_required);
  set_header(refusal, "WWW-Authenticate", challenge);
  return refusal;
}

// The requester label of a job API or MCP call, or the refusal.
std::variant<std::string, HttpResponse> job_api_requester(const HttpRequest& request, ApiFamily family) {
  // The way in decides the credential: a relayed call must carry a Bearer key, any other call the
  // access assertion header. The "key:" prefix tells key names apart from the common names
  // returned below.
  if (request.via_relay) {
    std::string token = bearer_token(request);
    auto key = check_bearer_key(token);
    // Two levels of failure: an outer error means the check itself could not be made and gives
    // 500, while an empty inner value means the key was not accepted and gives 401.
    if (!key) return internal_error();
    if (!*key) return api_key_refusal(family, token);
    return "key:" + **key;
  }
  auto claims = verify_access_jwt(header_value(request, "cf-access-jwt-assertion"), false);
  if (!claims) {
    log_line("auth denied: " + claims.error());
    return error_response(403, "forbidden");
  }
  return json_str(*claims, "common_name");
}

// Plain decimal digits as an unsigned 64-bit number; none when empty, not
// digits, or too large.
std::optional<uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // further 5 gives exactly UINT64_MAX and passes; for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Digits with one optional leading "+".
std::optional<uint64_t> parse_offset(std::string_view text) {
  // Only one sign is taken off: "+5" is 5, while "++5" fails on the second plus in parse_decimal.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal(text);
}

// A request the router lets through to its route: the family, the path's
// segments and who is calling ("key:<name>", a common name, an e-mail,
// "owner"; empty for the connector's sign-in routes).
struct AdmittedRequest {
  ApiFamily family;
  std::vector<std::string> segments;
  std::string requester;
};

// Every check the router makes before a request's body matters: the method,
// the route family and the caller. The API listener's head check runs it and
// hands its outcome to the router with the request; the router runs it
// itself for requests that met no head check (relayed ones).
std::variant<AdmittedRequest, HttpResponse> admit_api_request(const HttpRequest& request) {
  const std::string& method = request.method;
  // The method is judged before the path, so a DELETE to an unknown path is answered 405 and not
  // 404. Methods outside the five named here get 501.
  if (method == "PATCH" || method == "DELETE") return error_response(405, "method not allowed");
  if (method != "GET" && method != "PUT" && method != "POST")
    return error_response(501, "unsupported method");
  std::vector<std::string> segments = split_path(request.path);
  if (segments.empty()) return error_response(404, "not found");
  const std::string& family = segments[0];
  if (family == "dashboard") {
    if (method == "PUT") return error_response(405, "method not allowed");
    if (request.via_relay) return AdmittedRequest{ApiFamily::dashboard, std::move(segments), "owner"};
    auto claims = verify_access_jwt(header_value(request, "cf-access-jwt-assertion"), true);
    if (!claims) {
      log_line("dashboard auth denied: " + claims.error());
      return error_response(403, "forbidden");
    }
    return AdmittedRequest{ApiFamily::dashboard, std::move(segments), json_str(*claims, "email")};
  }
  if (family == "oauth") {
    if (!request.via_relay) return error_response(404, "not found");
    // The sign-in's discovery documents; any other GET is answered "POST only".
    if (method == "GET") return AdmittedRequest{ApiFamily::oauth, std::move(segments), ""};
    if (method != "POST") return error_response(405, "POST only");
    // route_oauth reads segments[1] for a POST without checking, so the length must be settled
    // here. A GET may have any number of segments; it is matched as a whole against the discovery
    // documents.
    if (segments.size() != 2) return error_response(404, "not found");
    return AdmittedRequest{ApiFamily::oauth, std::move(segments), ""};
  }
  if (family == "mcp" && segments.size() == 1) {
    if (!request.via_relay) return error_response(404, "not found");
    if (method != "POST") return error_response(405, "POST only");
    auto requester = job_api_requester(request, ApiFamily::mcp);
    if (auto* refusal = std::get_if<HttpResponse>(&requester)) return std::move(*refusal);
    return AdmittedRequest{ApiFamily::mcp, std::move(segments), std::get<std::string>(std::move(requester))};
  }
  // The two-segment minimum is what lets route_job_api read segments[1] straight away. A bare /v1
  // falls through to 404 before any credential is looked at.
  if (family == "v1" && segments.size() >= 2) {
    auto requester = job_api_requester(request, ApiFamily::job_api);
    if (auto* refusal = std::get_if<HttpResponse>(&requester)) return std::move(*refusal);
    return AdmittedRequest{ApiFamily::job_api, std::move(segments),
                           std::get<std::string>(std::move(requester))};
  }
  return error_response(404, "not found");
}

// The head check's outcome when the listener ran it, else the router's own.
std::variant<AdmittedRequest, HttpResponse> admission_of(HttpRequest& request) {
  // The pointer form of any_cast yields null instead of throwing when no head check left a result.
  // The result is moved out, so it can be used only once per request.
  if (auto* at_head = std::any_cast<AdmittedRequest>(&request.admission)) return std::move(*at_head);
  return admit_api_request(request);
}

// Paths have the form v1/<route>, v1/<route>/<id> or v1/<route>/<id>/<action>. Whatever matches no
// branch ends in the 404 at the bottom, including a known route called with the wrong method.
HttpResponse route_job_api(const HttpRequest& request, const AdmittedRequest& admitted) {
  const std::vector<std::string>& segments = admitted.segments;
  const std::string& method = request.method;
  const std::string& route = segments[1];
  if (segments.size() == 2) {
    if (method == "POST" && route == "submit") {
      auto body = read_json_body(request, 16384, false);
      if (!body) return error_response(400, body.error());
      return handle_submit(*body, admitted.requester);
    }
    if (method == "GET" && route == "status") return handle_worker_status();
  }
  // The id becomes a folder name in job_dir, so its form is checked here before any handler sees
  // it.
  if ((segments.size() == 3 || segments.size() == 4) && is_job_id(segments[2])) {
    const std::string& id = segments[2];
    if (segments.size() == 4) {
      if (method == "PUT" && route == "submit" && segments[3] == "chunk") {
        auto offset = query_param(request.query, "offset");
        // A missing offset and one that is not a number both arrive as none, and the handler
        // answers both with "offset required".
        return handle_upload_chunk(id, offset ? parse_offset(*offset) : std::nullopt, request.body);
      }
      if (method == "POST" && route == "submit" && segments[3] == "complete")
        return handle_complete_upload(id);
    } else {
      if (method == "GET" && route == "status") return handle_job_status(id);
      if (method == "GET" && route == "download")
        return handle_download_frames(id, header_value(request, "range"));
      if (method == "POST" && route == "cancel") return handle_cancel_job(id);
    }
  }
  return error_response(404, "not found");
}

// POST /mcp through the relay: a JSON-RPC message or batch for the MCP tools.
HttpResponse route_mcp(const HttpRequest& request, const AdmittedRequest& admitted) {
  auto body = read_json_body(request, 2'097'152, false);
  if (!body) return error_response(400, body.error());
  return handle_mcp_body(*body, admitted.requester, relay_public_url());
}

HttpResponse route_oauth(const HttpRequest& request, const AdmittedRequest& admitted) {
  if (request.method == "GET") {
    // The document is looked up by the full path. A GET that names none is told the routes take
    // POST only.
    if (auto document = oauth_discovery_document(admitted.segments, relay_public_url())) {
      return json_response(200, *document);
    }
    return error_response(405, "POST only");
  }
  const std::string& route = admitted.segments[1];
  if (route == "token") {
    if (request.body.size() > 4096) return error_response(404, "not found");
    OAuthAnswer answer = oauth_token_endpoint(utf8_lossy(request.body));
    if (answer.status >= 400) {
      log_line("connector: sign-in refused (" + json_str(answer.body, "error_description") + ")");
    }
    return json_response(answer.status, answer.body);
  }
  if (route == "register") {
    auto body = read_json_body(request, 8192, false);
    if (!body) {
      // A body that cannot be read is reported in the same error and error_description form that
      // sign-in clients parse, not in the plain form the job API uses.
      return json_response(400, {{"error", "invalid_client_metadata"}, {"error_description", body.error()}});
    }
    OAuthAnswer answer = register_oauth_client(*body);
    return json_response(answer.status, answer.body);
  }
  return error_response(404, "not found");
}

}  // namespace

// Returns the refusal to send, or none when the request may go on; in that case the admission is
// stored in the request. It reads the method, path and headers only, so it can run before the body
// has arrived.
std::optional<HttpResponse> check_api_request_head(HttpRequest& request) {
  auto admitted = admit_api_request(request);
  if (auto* refusal = std::get_if<HttpResponse>(&admitted)) return std::move(*refusal);
  request.admission = std::get<AdmittedRequest>(std::move(admitted));
  return std::nullopt;
}

HttpResponse route_api_request(HttpRequest request) {
  auto admitted = admission_of(request);
  if (auto* refusal = std::get_if<HttpResponse>(&admitted)) return std::move(*refusal);
  // A reference into `admitted`, which therefore has to live until the chosen handler has
  // returned.
  const AdmittedRequest& route = std::get<AdmittedRequest>(admitted);
  switch (route.family) {
    case ApiFamily::dashboard: {
      // The leading "dashboard" segment is dropped; route_dashboard gets only the path below it.
      std::vector<std::string> rest(route.segments.begin() + 1, route.segments.end());
      return route_dashboard(request, rest, DashboardListener::remote, route.requester);
    }
    case ApiFamily::oauth:
      return route_oauth(request, route);
    case ApiFamily::mcp:
      return route_mcp(request, route);
    case ApiFamily::job_api:
      return route_job_api(request, route);
  }
  return internal_error();
}

// ---------------------------------------------------------------------------
// Submission

namespace {

// Serves as both the list of allowed and the list of required fields, so a submission must have
// exactly these eight. A new field also needs its own check in handle_submit and a place in the
// settings built there.
constexpr const char* job_fields[] = {"filename",  "size",         "sha256",       "frame_start",
                                      "frame_end", "resolution_x", "resolution_y", "samples"};

// Each name is written as a JSON string, so quotes or control characters sent by the client come
// out escaped. The names a and b give ["a", "b"].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + json_compact(Json(names[i]));
  return list + "]";
}

bool is_plain_blend_name(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.get_ref<const std::string&>();
  // The lengths include the six characters of ".blend": 7 is a one-letter stem and 106 a stem of
  // 100. ".blend" alone has 6 and is refused.
  if (name.size() < 7 || name.size() > 106 || !name.ends_with(".blend")) return false;
  // Only the stem is walked, as the ending is already known. No slash or backslash is in the
  // allowed set, so the name cannot carry a folder.
  for (size_t i = 0; i + 6 < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                   c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_sha256_text(const std::string& text) {
  // Upper-case digits are refused because handle_complete_upload compares this text directly with
  // the computed digest.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Result<int64_t> int_field_in_range(const Json& submission, const char* key, int64_t min, int64_t max) {
  const Json& value = member_or_null(submission, key);
  // is_number_integer also holds for unsigned values, and one above INT64_MAX would wrap in
  // get<int64_t>: 18446744073709551615 would read as -1. Such values fail here with the range
  // message, as do 4.0, "4" and null.
  bool integer = value.is_number_integer() &&
                 (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  if (integer) {
    int64_t n = value.get<int64_t>();
    if (n >= min && n <= max) return n;
  }
  return fail(std::string(key) + " must be an integer in [" + std::to_string(min) + ", " +
              std::to_string(max) + "]");
}

// Checks run from cheap to costly: the switch, the shape, each field, and only then the job count
// and disk space under the lock. The first failure is the one answered, and until the folder is
// made nothing has been written.
HttpResponse handle_submit(const Json& submission, const std::string& requester) {
  if (is_admin_off() || is_paused()) return error_response(503, "worker is switched off");
  if (!submission.is_object()) return error_response(400, "JSON object required");
  std::vector<std::string> unknown, missing;
  // Unknown and missing fields are gathered in full, so one answer names all of a kind. Unknown
  // ones are reported first.
  for (const auto& [key, value] : submission.items()) {
    if (std::find(std::begin(job_fields), std::end(job_fields), key) == std::end(job_fields))
      unknown.push_back(key);
  }
  if (!unknown.empty()) return error_response(400, "unknown fields: " + quoted_names(unknown));
  for (const char* key : job_fields) {
    if (!submission.contains(key)) missing.push_back(key);
  }
  if (!missing.empty()) return error_response(400, "missing fields: " + quoted_names(missing));
  if (!is_plain_blend_name(submission["filename"])) {
    return error_response(400, "filename must be a plain name ending in .blend");
  }
  auto size = int_field_in_range(submission, "size", 1, limit_value("max_upload_bytes"));
  if (!size) return error_response(400, size.error());
  std::string sha256 = json_str(submission, "sha256");
  if (!is_sha256_text(sha256)) return error_response(400, "sha256 must be 64 lowercase hex chars");
  int64_t frame_min = limit_value("frame_min"), frame_max = limit_value("frame_max");
  auto frame_start = int_field_in_range(submission, "frame_start", frame_min, frame_max);
  if (!frame_start) return error_response(400, frame_start.error());
  auto frame_end = int_field_in_range(submission, "frame_end", frame_min, frame_max);
  if (!frame_end) return error_response(400, frame_end.error());
  // Equal ends are allowed and mean one frame. Both ends count: 10 to 19 is 19 - 10 + 1 = 10
  // frames.
  if (*frame_end < *frame_start) return error_response(400, "frame_end < frame_start");
  int64_t max_frames = limit_value("max_frames_per_job");
  // Both ends lie in [frame_min, frame_max]; the count is computed without overflow.
  if (static_cast<__int128>(*frame_end) - *frame_start + 1 > max_frames) {
    return error_response(400, "at most " + std::to_string(max_frames) + " frames per job");
  }
  int64_t res_min = limit_value("res_min");
  auto resolution_x = int_field_in_range(submission, "resolution_x", res_min, limit_value("res_max_x"));
  if (!resolution_x) return error_response(400, resolution_x.error());
  auto resolution_y = int_field_in_range(submission, "resolution_y", res_min, limit_value("res_max_y"));
  if (!resolution_y) return error_response(400, resolution_y.error());
  auto samples =
      int_field_in_range(submission, "samples", limit_value("samples_min"), limit_value("samples_max"));
  if (!samples) return error_response(400, samples.error());

  // Built from the checked values, not copied from the submission, so later steps can rely on
  // types and ranges.
  Json settings = {
      {"filename", submission["filename"]}, {"size", *size},           {"sha256", sha256},
      {"frame_start", *frame_start},        {"frame_end", *frame_end}, {"resolution_x", *resolution_x},
      {"resolution_y", *resolution_y},      {"samples", *samples}};
  // 8 random bytes give an id of 16 hex characters.
  std::string id = hex_encode(random_bytes(8));

  // Held from the count to the saved job. Without it two submissions could both see the last free
  // place and both take it.
  std::lock_guard guard(app().job_lock);
  int64_t pending = 0;
  for (const Json& job : all_jobs()) {
    std::string state = json_str(job, "state");
    if (state == "uploading" || state == "validating" || state == "awaiting_approval" || state == "queued" ||
        state == "rendering") {
      ++pending;
    }
  }
  if (pending >= limit_value("max_pending_jobs")) return error_response(429, "too many pending jobs");
  // The declared size must fit on top of the reserve: with 10 GB to keep free, a 3 GB upload needs
  // 13 GB. The 128-bit sum cannot overflow whatever the configured limit is.
  __int128 needed = static_cast<__int128>(*size) + limit_value("min_free_disk_bytes");
  if (static_cast<__int128>(disk_space(app().root).free) < needed) {
    return error_response(507, "not enough disk space");
  }
  fs::path folder = job_dir(id);
  std::error_code error;
  // create_directory also returns false when the folder already exists, so an id that is taken
  // ends in an error instead of two jobs sharing a folder.
  if (!fs::create_directory(folder, error)) return internal_error();
  double now = now_secs();
  Json job = {{"id", id},      {"state", "uploading"}, {"created", now},        {"updated", now},
              {"received", 0}, {"settings", settings}, {"requester", requester}};
  // A job that cannot be recorded is no job: its folder goes, so that
  // nothing half-made is left for the client to trip over.
  if (!write_file_synced(folder / "upload.part", "", 0600) || !write_job(job)) {
    fs::remove_all(folder, error);
    return internal_error();
  }
  log_line("job " + id + " created by " + requester + ": " + json_compact(settings));
  return json_response(
      201,
      {{"chunk_bytes", limit_value("chunk_bytes")}, {"job_id", id}, {"received", 0}, {"state", "uploading"}});
}

// ---------------------------------------------------------------------------
// Chunked upload and completion

namespace {

// The lengths come from the literals, which works as long as no signature contains a zero byte;
// one that does needs its length given explicitly.
const std::array<std::string_view, 3> blend_signatures = {
    std::string_view("BLENDER"),           // uncompressed
    std::string_view("\x28\xb5\x2f\xfd"),  // Zstandard
    std::string_view("\x1f\x8b"),          // gzip
};

// Both values come from one pass over the file, so a large upload is not read a second time for
// its signature.
struct Digest {
  std::string sha256_hex;
  std::string first_bytes;  // at most 8
};

// SHA-256 of the whole regular file, read through one 1 MiB buffer.
std::optional<Digest> hash_file(const fs::path& path) {
  auto in = ReadOnlyFile::open_at(path, 0);
  if (!in) return std::nullopt;
  Sha256Hasher hasher;
  std::vector<char> buffer(1048576);
  Digest digest;
  for (;;) {
    auto got = in->read(buffer.data(), buffer.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    // A read may return fewer bytes than asked for, so the prefix is topped up over several reads:
    // 3 bytes from the first leave room for 5 from the next. Eight are enough for the longest
    // signature, which has 7.
    if (digest.first_bytes.size() < 8) {
      digest.first_bytes.append(buffer.data(), std::min(*got, 8 - digest.first_bytes.size()));
    }
    hasher.update(std::string_view(buffer.data(), *got));
  }
  digest.sha256_hex = hasher.hex_digest();
  return digest;
}

}  // namespace

bool blend_magic_matches(std::string_view first_bytes) {
  for (std::string_view signature : blend_signatures) {
    // Text shorter than a signature does not match it, so an empty file is refused.
    if (first_bytes.starts_with(signature)) return true;
  }
  return false;
}

// Chunks must arrive in order with no gaps: `received` in job.json is both the number of bytes
// stored and the only offset accepted next. The bytes go to disk first and the count after, so the
// count never runs ahead of the file.
HttpResponse handle_upload_chunk(const std::string& job_id, std::optional<uint64_t> offset,
                                 const std::string& chunk) {
  int64_t chunk_limit = limit_value("chunk_bytes");
  if (chunk.empty() || static_cast<int64_t>(chunk.size()) > chunk_limit) {
    return error_response(400, "chunk must be 1.." + std::to_string(chunk_limit) + " bytes");
  }
  if (!offset) return error_response(400, "offset required");
  // Covers load to save, so of two chunks sent at once for the same offset only one is counted;
  // the other finds `received` moved on and gets the mismatch.
  std::lock_guard guard(app().job_lock);
  auto job = load_job(job_id);
  if (!job) return error_response(404, "no such job");
  if (json_str(*job, "state") != "uploading") return job_is(*job);
  int64_t received = json_i64(*job, "received");
  // The negative test comes first because the cast would turn -1 into a huge offset. The answer
  // carries the expected offset so that a client can resume: after 4096 stored bytes, a chunk at 0
  // is told 4096.
  if (received < 0 || *offset != static_cast<uint64_t>(received)) {
    return json_response(409, {{"error", "offset mismatch"}, {"expected_offset", received}});
  }
  int64_t size = json_i64(member_or_null(*job, "settings"), "size");
  // A chunk may fill the file exactly but not pass the end: with 90 of 100 bytes received, 10 more
  // fit and 11 are refused.
  if (static_cast<__int128>(received) + static_cast<int64_t>(chunk.size()) > size) {
    return error_response(400, "chunk exceeds declared size");
  }
  // If the process stops after this write, the extra bytes lie beyond the recorded count, and the
  // next chunk overwrites them at the same offset.
  if (!write_at_synced(job_dir(job_id) / "upload.part", *offset, chunk)) return internal_error();
  received += static_cast<int64_t>(chunk.size());
  (*job)["received"] = received;
  (*job)["updated"] = now_secs();
  // Counted only once the count is on the disk: the client resends the chunk
  // at the offset it still holds.
  if (!write_job(*job)) return internal_error();
  return json_response(200, {{"received", received}, {"size", size}});
}

// Takes a full upload to validating. The order matters: the count, then repair of an earlier
// broken attempt, then hash, signature, rename and save. A wrong hash leaves the job open for a
// new upload from 0, while a wrong signature ends it as rejected.
HttpResponse handle_complete_upload(const std::string& job_id) {
  std::lock_guard guard(app().job_lock);
  auto job = load_job(job_id);
  if (!job) return error_response(404, "no such job");
  if (json_str(*job, "state") != "uploading") return job_is(*job);
  const Json& settings = member_or_null(*job, "settings");
  if (json_i64(*job, "received") != json_i64(settings, "size")) {
    return json_response(409,
                         {{"error", "upload incomplete"}, {"received", member_or_null(*job, "received")}});
  }
  fs::path folder = job_dir(job_id);
  fs::path upload = folder / "upload.part", scene = folder / "scene.blend";
  // Has to come before the hash: an earlier completion may have stopped with the bytes in
  // scene.blend, and hash_file reads upload.part.
  if (!restore_interrupted_upload(job_id)) return internal_error();
  // The whole file is read under the job lock, so other calls that need the lock wait until the
  // hash is done.
  auto digest = hash_file(upload);
  if (!digest) return internal_error();
  if (digest->sha256_hex != json_str(settings, "sha256")) {
    // The reset is on record before the bytes go; should the emptying not
    // happen, the next upload overwrites them from offset 0 all the same.
    (*job)["received"] = 0;
    if (!write_job(*job)) return internal_error();
    std::error_code ignored;
    fs::resize_file(upload, 0, ignored);
    log_line("job " + job_id + " sha256 mismatch; upload reset");
    return error_response(422, "sha256 mismatch; upload reset to offset 0");
  }
  // Checked only after the hash matched, so a transfer error leads to a new upload and not to a
  // final rejection.
  if (!blend_magic_matches(digest->first_bytes)) {
    // The upload goes only once the rejection is on record, so a job never
    // stays `uploading` without its file.
    if (!set_job_state_saved(*job, "rejected", {{"error", "not a .blend file"}})) return internal_error();
    remove_job_files(job_id, {"upload.part"});
    return error_response(422, "not a .blend file");
  }
  // From the rename to the save the job is `uploading` with the whole file
  // in scene.blend; a retried completion or the restart repair moves it back
  // (restore_interrupted_upload), so a crash in between loses nothing.
  std::error_code error;
  // The file moves before the state is saved, so a job recorded as validating has its scene.blend
  // in place.
  fs::rename(upload, scene, error);
  if (error) return internal_error();
  if (!set_job_state_saved(*job, "validating", {{"sha256_verified", true}})) {
    // Back to the state on disk: uploading with the whole file in
    // upload.part, so a retried completion finds everything in place.
    fs::rename(scene, upload, error);
    return internal_error();
  }
  return json_response(200, {{"job_id", job_id}, {"state", "validating"}});
}

// ---------------------------------------------------------------------------
// Status and cancel

HttpResponse handle_job_status(const std::string& job_id) {
  // Reads without the job lock, so job.json, progress.json and the frame list can come from
  // slightly different moments while a render runs.
  auto job = load_job(job_id);
  if (!job) return error_response(404, "no such job");
  const Json& settings = member_or_null(*job, "settings");
  // Without a readable progress file an empty value stands in, and `device` and
  // `last_frame_seconds` are reported as null.
  Json progress = read_regular_json_file(job_dir(job_id) / "progress.json").value_or(Json());
  // Counted from the finished files on disk and not from a stored counter, so the number agrees
  // with what a download would pack.
  int64_t frames_done = static_cast<int64_t>(frame_files(job_id).size());
  std::string state = json_str(*job, "state");
  // Ready exactly when a download would hand out an archive.
  bool download_ready = frames_done > 0 && (state == "done" || state == "failed" || state == "cancelled");
  return json_response(200, {{"created", member_or_null(*job, "created")},
                             {"device", member_or_null(progress, "device")},
                             {"download_ready", download_ready},
                             {"error", member_or_null(*job, "error")},
                             {"finished", member_or_null(*job, "finished")},
                             {"frames_done", frames_done},
                             {"frames_total", job_frame_count(settings)},
                             {"job_id", job_id},
                             {"last_frame_seconds", member_or_null(progress, "last_frame_seconds")},
                             {"problems", member_or_null(*job, "problems")},
                             {"received", member_or_null(*job, "received")},
                             {"settings", settings},
                             {"size", member_or_null(settings, "size")},
                             {"started", member_or_null(*job, "started")},
                             {"state", state}});
}

HttpResponse handle_worker_status() {
  Json counts = Json::object();
  for (const Json& job : all_jobs()) {
    // Indexing adds a null entry for a state seen for the first time, which the next line turns
    // into 1. Jobs in done, queued and done give done 2 and queued 1; a state without jobs does
    // not appear.
    Json& count = counts[json_str(job, "state")];
    count = count.is_null() ? 1 : count.get<int64_t>() + 1;
  }
  Json limits = Json::object();
  // Only the limits named here are shown to callers; a new one stays out until it is added.
  for (const char* key :
       {"chunk_bytes", "frame_timeout_min", "job_wall_hours", "max_frames_per_job", "max_output_bytes",
        "max_pending_jobs", "max_upload_bytes", "res_max_x", "res_max_y", "samples_max"}) {
    limits[key] = limit_value(key);
  }
  auto active = active_job_id();
  return json_response(200, {{"active_job", active ? Json(*active) : Json()},
                             {"enabled", !is_admin_off() && !is_paused()},
                             {"jobs", counts},
                             {"limits", limits}});
}

// A rendering job is only marked and its render stopped, while any other open job becomes
// cancelled at once. A job already in a final state is refused, so repeating a completed cancel
// gives 409.
HttpResponse handle_cancel_job(const std::string& job_id) {
  std::lock_guard guard(app().job_lock);
  auto job = load_job(job_id);
  if (!job) return error_response(404, "no such job");
  std::string state = json_str(*job, "state");
  if (is_terminal_state(state)) return job_is(*job);
  // The cancel is on the disk before anything is stopped or removed: an
  // answer never claims a cancel that a restart would not find.
  if (state == "rendering") {
    (*job)["cancel_requested"] = true;
    // The recorded state is still "rendering" at this point; only the flag is new. "cancelling"
    // exists in the answer alone.
    if (!write_job(*job)) return internal_error();
    kill_running_render(job_id);
    return json_response(200, {{"job_id", job_id}, {"state", "cancelling"}});
  }
  // Reached by uploading, validating, awaiting_approval and queued jobs. The files go after the
  // save, so a failed save leaves the job as it was, with its upload intact.
  if (!set_job_state_saved(*job, "cancelled", {{"finished", now_secs()}})) return internal_error();
  remove_job_files(job_id, {"upload.part", "scene.blend"});
  // A validation under way would otherwise run on to its time-out.
  if (state == "validating") kill_running_render(job_id);
  return json_response(200, {{"job_id", job_id}, {"state", "cancelled"}});
}

// ---------------------------------------------------------------------------
// Frame download

namespace {

// Atomic because the setter and a request building an archive may run on different threads.
std::atomic<bool> zip64_for_tests{false};

// The modification time of a regular file; none for a link or anything else.
std::optional<double> modified_unix_seconds(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is read as seconds since 1970.
  auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  double seconds = std::chrono::duration<double>(since_epoch).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// Packs the frames under a temporary name and renames the result, so frames.zip is never seen half
// written. The temporary name is fixed, so the caller must hold the job lock to keep two builds
// apart.
Status build_frames_zip(const fs::path& folder, const std::vector<std::string>& names) {
  fs::path temporary = folder / "frames.zip.tmp";
  // A leftover of a failed build (or a link in its place) goes; the archive
  // is then made as a new file.
  std::error_code ignored;
  fs::remove(temporary, ignored);
  auto writer = ZipWriter::create(temporary, {.force_zip64 = zip64_for_tests.load()});
  if (!writer) return std::move(writer).take_error();
  // The first frame that cannot be added ends the build with its error. frames.zip is then
  // untouched, and the next build removes the leftover.
  for (const auto& name : names) VELMOR_TRY(writer->add_file(name, folder / "frames" / name));
  VELMOR_TRY(writer->finish());
  std::error_code error;
  fs::rename(temporary, folder / "frames.zip", error);
  if (error) return fail(temporary.string() + ": " + error.message());
  return {};
}

}  // namespace

void force_zip64_for_tests(bool on) { zip64_for_tests = on; }

// Accepts one range with a start and returns both ends inclusive. For a size of 1000, "bytes=200-"
// gives 200 to 999 and "bytes=0-4999" is cut to 0 to 999. "bytes=-500", a list such as
// "bytes=0-1,5-6" and a start of 1000 or more give none.
std::optional<std::pair<uint64_t, uint64_t>> parse_range_header(const std::string& text, uint64_t size) {
  if (!text.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(6);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = parse_decimal(rest.substr(0, dash));
  std::string_view end_part = rest.substr(dash + 1);
  if (!first || end_part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> last;
  if (end_part.empty()) {
    // An empty file has no last byte, and size - 1 would wrap to the largest number.
    if (size == 0) return std::nullopt;
    last = size - 1;
  } else {
    last = parse_decimal(end_part);
  }
  if (!last || *first >= size || *last < *first) return std::nullopt;
  return std::pair{*first, std::min(*last, size - 1)};
}

HttpResponse handle_download_frames(const std::string& job_id, const std::string& range) {
  auto job = load_job(job_id);
  if (!job) return error_response(404, "no such job");
  std::vector<std::string> names = frame_files(job_id);
  std::string state = json_str(*job, "state");
  // The same condition as download_ready in handle_job_status; change the two together. A job that
  // is done but has no frames also lands here, and is told "job is done".
  if (names.empty() || (state != "done" && state != "failed" && state != "cancelled")) return job_is(*job);
  fs::path folder = job_dir(job_id);
  double newest = 0;
  for (const auto& name : names) {
    // A frame whose time cannot be read is left out of the comparison and does not by itself force
    // a rebuild.
    if (auto time = modified_unix_seconds(folder / "frames" / name)) newest = std::max(newest, *time);
  }
  fs::path archive = folder / "frames.zip";
  {
    // Only the freshness test and the build are locked. Two downloads at once therefore make one
    // archive, the second finding it fresh, but other calls that need the lock wait during the
    // build.
    std::lock_guard guard(app().job_lock);
    // A link in place of the archive is never fresh: the rebuild replaces it.
    auto archived = modified_unix_seconds(archive);
    // An archive as old as the newest frame counts as fresh, so later range requests read the same
    // bytes until a newer frame appears.
    bool fresh = archived && *archived >= newest;
    if (!fresh && !build_frames_zip(folder, names)) return internal_error();
  }
  std::error_code error;
  uint64_t size = fs::file_size(archive, error);
  if (error) return internal_error();
  uint16_t status = 200;
  // Both ends are inclusive: without a range, a 1000-byte archive is sent as 0 to 999.
  uint64_t first = 0, last = size - 1;
  if (!range.empty()) {
    auto parsed = parse_range_header(range, size);
    if (!parsed) return error_response(416, "bad range");
    status = 206;
    std::tie(first, last) = *parsed;
  }
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/zip"},
                      {"Content-Disposition", "attachment; filename=\"zuva-" + job_id + "-frames.zip\""},
                      {"Accept-Ranges", "bytes"}};
  if (status == 206) {
    // For bytes 200 to 999 of a 1000-byte archive this reads "bytes 200-999/1000".
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
  }
  // The body names the file and a length, and the archive is not loaded into memory here. The
  // length counts both ends: 999 - 200 + 1 = 800 bytes.
  response.body = FileRange{archive, first, last - first + 1};
  return response;
}
