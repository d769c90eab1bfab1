#include "relay/requests.h"

#include "jobs/api.h"
#include "os/file.h"
#include "relay/protocol.h"
#include "relay/queue.h"
#include "runtime/app.h"

namespace {

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

RelayedAnswer refusal(uint16_t status, const char* message) {
  return {status, Json{{"Content-Type", "application/json"}}, json_compact(Json{{"error", message}})};
}

}  // namespace

RelayedAnswer answer_relayed_request(const Json& head, std::string body) {
  std::string method = text_member(head, "method");
  if (!relayed_request_admitted(method, text_member(head, "path"))) return refusal(404, "not found");
  HttpResponse response;
  try {
    response = route_api_request(relayed_http_request(head, std::move(body)));
  } catch (...) {
    log_line("relay request failed");
    return refusal(502, "agent error");
  }
  RelayedAnswer answer;
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    if (bytes->size() > max_relayed_answer_body) return refusal(413, "too large, use a Range header");
    answer.body = std::move(*bytes);
  } else {
    const FileRange& range = std::get<FileRange>(response.body);
    if (range.length > max_relayed_answer_body) return refusal(413, "too large, use a Range header");
    auto bytes_read = read_file_range(range.path, range.offset, range.length);
    if (!bytes_read) return refusal(413, "too large, use a Range header");
    answer.body = std::move(*bytes_read);
  }
  answer.status = response.status;
  for (auto& [name, value] : relay_response_headers(response.headers)) answer.headers[name] = value;
  return answer;
}

void handle_relayed_request(std::shared_ptr<RelayQueue> queue, std::string id, Json head, std::string body) {
  RelayedAnswer answer = answer_relayed_request(head, std::move(body));
  size_t count = relay_piece_count(answer.body.size());
  for (size_t index = 0; index < count; ++index) {
    if (!queue->push(encode_response_piece(id, index, count, answer.status, answer.headers, answer.body))) return;
  }
}
