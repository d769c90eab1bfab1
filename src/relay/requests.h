// Whole relayed requests answered: each is admitted, run through the API
// router with via_relay set and answered in pieces on a thread of its own
// (handle_relayed_request). The pieces are put together in relay/assembly.
#pragma once
#include <memory>
#include <string>

#include "base/util.h"
#include "relay/assembly.h"

class RelayQueue;

// Relayed requests handled at once on one connection, each on a thread of
// its own. While that many run, the relay client holds the next whole
// request and reads nothing more from the link until one of them ends.
inline constexpr size_t max_relayed_requests_in_flight = 16;

// The answer as it goes back: status, forwarded headers (later names win)
// and the body bytes, or the refusals of the relay side (404, 413, 502).
struct RelayedAnswer {
  uint16_t status = 200;
  Json headers = Json::object();
  std::string body;
};
RelayedAnswer answer_relayed_request(const Json& head, std::string body);

// Thread body for one whole request: answers it and puts the answer's pieces
// on the queue, stopping when the queue is closed.
void handle_relayed_request(std::shared_ptr<RelayQueue> queue, std::string id, Json head, std::string body);
