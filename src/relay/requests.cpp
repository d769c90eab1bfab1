/*
 * Runs one relayed request through the API router and sends the answer back in numbered pieces.
 * answer_relayed_request settles the status first, including whether a file range opens and fits,
 * because send_relayed_answer repeats that status in the pieces it encodes. The piece count
 * follows from the body length, and a blocking push paces the loop, so a slow link does not make a
 * large file pile up in memory.
 */
#include "relay/requests.h"

#include "jobs/api.h"
#include "os/file.h"
#include "relay/protocol.h"
#include "relay/queue.h"
#include "runtime/app.h"

namespace {

std::string text_member(const Json& object, const char* key) {
  // The key is looked up before it is read, since operator[] on a const object must not be given a
  // missing key.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

RelayedAnswer refusal(uint16_t status, const char* message) {
  return {status, Json{{"Content-Type", "application/json"}}, json_compact(Json{{"error", message}})};
}

// The range opened, when it lies within its file and within the answer limit.
std::optional<RelayedFileRange> open_file_range(const FileRange& range) {
  if (range.length > max_relayed_answer_body) return std::nullopt;
  auto file = ReadOnlyFile::open_at(range.path, range.offset);
  if (!file) return std::nullopt;
  auto size = file->size();
  // Testing the offset before subtracting keeps the difference from going below zero, and no sum
  // of offset and length is formed that could overflow. In a file of 100 bytes at offset 40, a
  // length of 60 passes and 61 does not.
  if (!size || *size < range.offset || *size - range.offset < range.length) return std::nullopt;
  return RelayedFileRange{std::move(*file), range.length};
}

// Response piece `index` of `count`, its body read from the answer's file or
// cut from its bytes.
Result<std::string> answer_piece(const std::string& id, RelayedAnswer& answer, size_t index, size_t count) {
  if (auto* bytes = std::get_if<std::string>(&answer.body)) {
    return encode_response_piece(id, index, count, answer.status, answer.headers, *bytes);
  }
  auto& range = std::get<RelayedFileRange>(answer.body);
  // A range of two and a half pieces gives two full ones and, at index 2, the remaining half.
  size_t size = std::min<uint64_t>(relay_piece_bytes, range.length - index * relay_piece_bytes);
  std::string piece =
      encode_relay_frame_with_room(response_piece_header(id, index, count, answer.status, answer.headers), size);
  // The bytes are read straight into the room at the end of the frame, from the file's current
  // position, so pieces must be made once each and in rising order.
  VELMOR_TRY(range.file.read_exactly(piece.data() + piece.size() - size, size));
  return piece;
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
    auto range = open_file_range(std::get<FileRange>(response.body));
    if (!range) return refusal(413, "too large, use a Range header");
    answer.body = std::move(*range);
  }
  answer.status = response.status;
  for (auto& [name, value] : relay_response_headers(response.headers)) answer.headers[name] = value;
  return answer;
}

void send_relayed_answer(RelayQueue& queue, const std::string& id, RelayedAnswer answer) {
  auto* bytes = std::get_if<std::string>(&answer.body);
  size_t count = relay_piece_count(bytes ? bytes->size() : std::get<RelayedFileRange>(answer.body).length);
  for (size_t index = 0; index < count; ++index) {
    auto piece = answer_piece(id, answer, index, count);
    if (!piece) return log_line("relay answer cut short: " + piece.error());
    if (!queue.push(std::move(*piece))) return;
  }
}

// The shared pointer is held by value, so the queue outlives a push that is still waiting here
// when the connection lets go of it.
void handle_relayed_request(std::shared_ptr<RelayQueue> queue, std::string id, Json head, std::string body) {
  send_relayed_answer(*queue, id, answer_relayed_request(head, std::move(body)));
}
