// Design: pairing first (it needs no token), then the phone token, checked
// and its last_seen moved under the devices-list mutex, which is released
// before any route runs so that unpairing can take it again.
#include "dashboard/phone_app.h"

#include "access/limiter.h"
#include "access/pairing.h"
#include "dashboard/actions.h"
#include "dashboard/answers.h"
#include "dashboard/app_status.h"
#include "dashboard/job_files.h"
#include "jobs/api.h"
#include "relay/devices.h"
#include "relay/push.h"
#include "runtime/app.h"

namespace {

constexpr size_t json_body_limit = 8192;
constexpr const char* not_paired = "This phone is not paired any more.";

HttpResponse pair(const HttpRequest& request, const DashboardCaller& caller) {
  // An empty result means the lockout could not be worked out, and pairing stops there with 500.
  // The wait is tested before the body is read, so a locked-out client never gets as far as trying
  // a code.
  auto wait = lockout_seconds(caller.client_key, LockoutRule::per_client);
  if (!wait) return error_response(500, "internal error");
  if (*wait > 0) return error_response(429, "Too many tries. Wait a few minutes.");
  auto body = read_json_body(request, json_body_limit, true);
  if (!body) return error_response(400, body.error());
  // The result has two layers: no value is a failure and gives 500, while a value of false means
  // the code is not live. Only the false case is recorded as a bad try.
  auto live = consume_pair_code(json_str(*body, "pair"));
  if (!live) return error_response(500, "internal error");
  if (*live) {
    std::string token = pair_device(json_str(*body, "name"));
    std::string name = relay_name();
    return json_response(200, {{"token", token}, {"pc", name}});
  }
  // An uncounted wrong code would let a guesser try without limit.
  if (!record_bad_pairing_code(caller.client_key)) return error_response(500, "internal error");
  return error_response(403, "This pairing link has expired. On the PC, press Pair a phone again.");
}

HttpResponse phone_get(const HttpRequest& request, const std::vector<std::string>& s) {
  if (s.size() == 3 && s[2] == "state") return json_response(200, app_status());
  // Both remaining routes carry the job id as the fourth segment; an id that fails is_job_id ends
  // in the same 404 as an unknown route.
  if (s.size() == 4 && is_job_id(s[3])) {
    if (s[2] == "download") return handle_download_frames(s[3], header_value(request, "range"));
    if (s[2] == "frame") return job_log_or_frame(JobFile::frame, s[3]);
  }
  return error_response(404, "not found");
}

HttpResponse phone_post(const HttpRequest& request, const Json& phone, const std::vector<std::string>& s) {
  // Handled before read_json_body, so a chunk is neither parsed as JSON nor held to
  // json_body_limit.
  if (s.size() == 4 && s[2] == "upload" && s[3] == "chunk") return upload_chunk_route(request, SecurityHeaders::left_out);
  auto body = read_json_body(request, json_body_limit, true);
  if (!body) return error_response(400, body.error());
  const std::string name = json_str(phone, "name");
  if (s.size() == 3) {
    if (s[2] == "test") {
      // The phone only wants to see a message arrive; nobody reached is no error here.
      push_notify("Test from your PC", "Notifications are working.", "test", "#queue", "test");
      return json_response(200, {{"ok", true}});
    }
    if (s[2] == "action") {
      // The phone's paired name becomes the actor label here, and the requester "app:<name>" when
      // an upload starts.
      ActionResult result = job_action(*body, "app on " + name);
      return json_response(result.status, result.body);
    }
    if (s[2] == "unpair") {
      remove_device(json_str(phone, "id"));
      return json_response(200, {{"ok", true}});
    }
  }
  if (s.size() == 4 && s[2] == "upload") {
    if (s[3] == "start") return handle_submit(*body, "app:" + name);
    if (s[3] == "complete") {
      std::string id = json_str(*body, "id");
      // The id comes from the body, not the path, so it needs its own test before it reaches the
      // upload code.
      if (!is_job_id(id)) return error_response(404, "not found");
      return handle_complete_upload(id);
    }
  }
  return error_response(404, "not found");
}

}  // namespace

HttpResponse route_phone_app(const HttpRequest& request, const DashboardCaller& caller,
                             const std::vector<std::string>& segments) {
  // Pairing must come before the token test, since a phone has no token until pair_device returns
  // one. A GET of the same path does not match and needs a token like the other routes.
  if (request.method == "POST" && segments.size() == 3 && segments[2] == "pair") return pair(request, caller);
  auto phone = find_paired_device(bearer_token(request));
  if (!phone) return error_response(401, not_paired);
  if (request.method == "GET") return phone_get(request, segments);
  // Any method other than GET ends up here and is handled as a POST.
  return phone_post(request, *phone, segments);
}
