// The job API under /v1/ and the router of the API listener. route_api_request
// is the handler of the API port and of every relayed request: it picks the
// caller check by the way in (Access assertion on the port, API key through
// the relay), names the requester and hands the request to its route; on
// the listener the same checks run on the request head first. The
// job handlers are also called directly by the dashboard and the MCP tools.
// Every function runs on the request's thread; those that change a job take
// app().job_lock themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/http.h"

HttpResponse route_api_request(HttpRequest request);
// The API listener's head check: the router's own method, route and caller
// checks, run before the body is read so that a refused caller is answered
// at once. None when the router would go on to read the body; the admitted
// caller then travels with the request to route_api_request, which does not
// check it again (an Access assertion is verified once per request).
std::optional<HttpResponse> check_api_request_head(HttpRequest& request);

// POST /v1/submit: 201 {chunk_bytes, job_id, received, state} or the refusal.
HttpResponse handle_submit(const Json& submission, const std::string& requester);
// PUT /v1/submit/<id>/chunk?offset=<n>: 200 {received, size} or the refusal.
HttpResponse handle_upload_chunk(const std::string& job_id, std::optional<uint64_t> offset,
                                 const std::string& chunk);
// POST /v1/submit/<id>/complete: 200 {job_id, state: "validating"} or the refusal.
HttpResponse handle_complete_upload(const std::string& job_id);
HttpResponse handle_job_status(const std::string& job_id);
HttpResponse handle_worker_status();
HttpResponse handle_cancel_job(const std::string& job_id);
// The frames as a stored zip (frames.zip, built when missing or stale), whole
// or as one byte range ("" for none).
HttpResponse handle_download_frames(const std::string& job_id, const std::string& range);

// "bytes=<first>-[<last>]" against a size: the inclusive range, cut to the end.
std::optional<std::pair<uint64_t, uint64_t>> parse_range_header(const std::string& text, uint64_t size);
// The member's value when it is a JSON integer in [min, max]; else the error
// "{} must be an integer in [{}, {}]".
Result<int64_t> int_field_in_range(const Json& submission, const char* key, int64_t min, int64_t max);
bool blend_magic_matches(std::string_view first_bytes);

// Tests only: frames.zip is written with the ZIP64 end records even when small.
void force_zip64_for_tests(bool on);
