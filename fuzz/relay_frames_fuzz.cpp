// libFuzzer target: relay messages as the relay client reads them. The input
// is a run of messages, each led by a 2-byte big-endian length; each one goes
// through the frame parser and, when it is a request piece, through the
// request assembly, and every whole request through admission and the
// building of the router's request. No worker state is needed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "relay/assembly.h"
#include "relay/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestAssembly assembly;
  while (input.size() >= 2) {
    size_t length = (static_cast<unsigned char>(input[0]) << 8) | static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
    std::string_view message = input.substr(0, length);
    input.remove_prefix(message.size());
    auto frame = decode_relay_frame(message);
    if (!frame || !frame->header.is_object() || !frame->header.contains("id")) continue;
    auto whole = assembly.add_piece(std::move(frame->header), frame->body);
    if (!whole) continue;
    const Json& head = whole->head;
    std::string method = head.contains("method") && head["method"].is_string() ? head["method"].get<std::string>() : "";
    std::string path = head.contains("path") && head["path"].is_string() ? head["path"].get<std::string>() : "";
    if (!relayed_request_admitted(method, path)) continue;
    HttpRequest request = relayed_http_request(head, whole->body);
    for (const auto& [name, value] : request.headers) {
      if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    std::string piece = encode_response_piece(whole->id, 0, relay_piece_count(request.body.size()), 200,
                                              Json::object(), request.body);
    if (!decode_relay_frame(piece)) __builtin_trap();
  }
  return 0;
}
