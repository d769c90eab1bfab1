// `velmor client`: submits, waits for, cancels and downloads jobs on a worker
// from any machine, through the job API under /v1/. Built for unattended use
// over weak links: requests other than the job creation are retried with
// growing pauses, an upload resumes from the worker's count and a download
// from the bytes already on disk. Runs on the calling thread only.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "access/http_client.h"
#include "base/util.h"

// Requests of one piece of a download are at most this long, so answers pass
// through the relay's limit on answer size.
inline constexpr uint64_t client_download_piece = 32 * 1024 * 1024;

struct ClientContext {
  std::string base;    // the worker's address without trailing '/'
  HeaderList headers;  // the caller's credentials
  HttpAgent agent;
  std::ostream* out;  // where progress and results are printed
  // Waits between tries and between status polls; tests put their own in place.
  std::function<void(std::chrono::seconds)> sleep;
  uint64_t download_piece = client_download_piece;
  std::ostream* err = &std::cerr;  // one line per retry
};

struct ClientBody {
  std::string content_type;
  std::string bytes;
};

Status client_main(const std::vector<std::string>& args);

// The context from ZUVA_URL, ZUVA_KEY or the Access service token, printing to std::cout.
Result<ClientContext> client_context_from_environment();
OutgoingRequest client_http_request(const ClientContext& context, const std::string& method,
                                    const std::string& path);
// Always a JSON value: the worker's answer, or an object with "error" and
// "http_status" (0 when no answer arrived). Each retry is announced on
// context.err.
Json client_request(const ClientContext& context, const std::string& method, const std::string& path,
                    const std::optional<ClientBody>& body = std::nullopt);
// Whether a value of client_request is a failure: "http_status" 0 or at
// least 400, or an answer that was not JSON.
bool client_answer_failed(const Json& answer);
// `status [<job_id>]` and `cancel <job_id>`: the answer goes to context.out
// as JSON; an error answer fails the command as well.
Status client_show_status(const ClientContext& context, const std::optional<std::string>& job_id);
Status client_cancel(const ClientContext& context, const std::string& job_id);
// Prints the completion answer; a refused completion fails.
Status client_submit(const ClientContext& context, const fs::path& file, const std::string& frames,
                     const std::string& resolution, int64_t samples,
                     const std::optional<std::string>& job_id);
Status client_wait(const ClientContext& context, const std::string& job_id, const fs::path& output);
Status client_download(const ClientContext& context, const std::string& job_id, const fs::path& output);

Result<std::pair<int64_t, int64_t>> parse_pair(const std::string& text, char separator);
std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& name);
std::string client_status();
std::string client_usage();
