// Putting relayed requests together: the pieces of each request joined on
// the relay client thread (RequestAssembly, one per connection, no lock),
// which requests may enter, the router's request built from the first
// piece, and the answer headers that travel back. Pure; no worker state.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/util.h"

// Requests being assembled at once; one more drops them all.
inline constexpr size_t max_assembling_requests = 60;
// Largest relayed request body; one byte more drops every request being assembled.
inline constexpr size_t max_relayed_request_body = 35'651'584;
// Largest answer body sent back through the relay.
inline constexpr size_t max_relayed_answer_body = 34'603'008;

struct RelayedRequest {
  std::string id;  // the pieces' `id`
  Json head;       // the first piece's header: method, path, headers
  std::string body;
};

// Whether a request piece's `id` can name its request: a non-empty text, as
// the wire format has it. Pieces with any other id are dropped, so that no
// two requests ever share an assembly.
bool relay_request_id_usable(const Json& header);

class RequestAssembly {
 public:
  // Takes one request piece; the whole request when this was its last piece.
  // A first piece's header is kept as it is, never copied. A piece whose id
  // is not usable is dropped.
  std::optional<RelayedRequest> add_piece(Json header, std::string_view body);
  size_t assembling() const { return pending_.size(); }
  void clear() { pending_.clear(); }

 private:
  struct Pending {
    Json head;
    std::string body;
  };
  std::map<std::string, Pending> pending_;
};

// GET, PUT or POST on a path under /dashboard/, /v1/, /mcp or /oauth/ with no
// space, carriage return or line feed anywhere in it.
bool relayed_request_admitted(std::string_view method, std::string_view target);
// The router's request: path and query split at the first "?", text headers
// with lower-case names and line breaks removed, via_relay set.
HttpRequest relayed_http_request(const Json& head, std::string body);
// The answer headers that travel back, in list order: Content-Type,
// Content-Range, Accept-Ranges, Content-Disposition, Set-Cookie,
// WWW-Authenticate, Location and the dashboard's browser security headers.
std::vector<std::pair<std::string, std::string>> relay_response_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);
