// Whole relayed requests answered: each is admitted, run through the API
// router with via_relay set and answered in pieces on a thread of its own
// (handle_relayed_request). The pieces are put together in relay/assembly.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/util.h"
#include "os/file.h"
#include "relay/assembly.h"

class RelayQueue;

// Relayed requests handled at once on one connection, each on a thread of
// its own. While that many run, the relay client holds the next whole
// request and reads nothing more from the link until one of them ends.
inline constexpr size_t max_relayed_requests_in_flight = 16;

// A file range of an answer, checked to lie within the file: the open file
// at its first byte. It goes back one piece at a time, never whole in memory.
struct RelayedFileRange {
  ReadOnlyFile file;
  uint64_t length = 0;
};

// The answer as it goes back: status, forwarded headers (later names win)
// and the body, or the refusals of the relay side (404, 413, 502).
struct RelayedAnswer {
  uint16_t status = 200;
  Json headers = Json::object();
  std::variant<std::string, RelayedFileRange> body;
};
RelayedAnswer answer_relayed_request(const Json& head, std::string body);

// Puts the answer's pieces on the queue one by one, each made when the queue
// has taken the one before, and stops when the queue is closed. A file range
// that can no longer be read cuts the answer short, with a log line.
void send_relayed_answer(RelayQueue& queue, const std::string& id, RelayedAnswer answer);

// Thread body for one whole request: answer_relayed_request, then send_relayed_answer.
void handle_relayed_request(std::shared_ptr<RelayQueue> queue, std::string id, Json head, std::string body);
