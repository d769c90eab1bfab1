#include "relay/assembly.h"

#include <cmath>

namespace {

// The piece index counts only as "first" or "not first".
bool is_first_piece(const Json& header) {
  if (!header.is_object() || !header.contains("i")) return true;
  const Json& index = header["i"];
  if (index.is_number_integer() || index.is_number_unsigned()) return index == 0;
  if (index.is_number_float()) return std::trunc(index.get<double>()) == 0;
  return true;
}

// The body length the first piece declares (its Content-Length header, named
// in any case), within the limit; 0 when there is none.
size_t declared_body_length(const Json& head) {
  auto headers = head.find("headers");
  if (headers == head.end() || !headers->is_object()) return 0;
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string() || ascii_lower(name) != "content-length") continue;
    auto length = parse_decimal<size_t>(value.get_ref<const std::string&>());
    if (length && *length <= max_relayed_request_body) return *length;
  }
  return 0;
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

}  // namespace

bool relay_request_id_usable(const Json& header) {
  if (!header.is_object()) return false;
  auto id = header.find("id");
  return id != header.end() && id->is_string() && !id->get_ref<const std::string&>().empty();
}

std::optional<RelayedRequest> RequestAssembly::add_piece(Json header, std::string_view body) {
  if (!relay_request_id_usable(header)) return std::nullopt;
  std::string key = header["id"].get<std::string>();
  const Json* last = header.contains("last") ? &header["last"] : nullptr;
  bool is_last = last && last->is_boolean() && last->get<bool>();
  if (is_first_piece(header)) {
    Pending& started = pending_[key] = Pending{std::move(header), ""};
    // Room for the whole body at once, rather than growing it piece by piece.
    started.body.reserve(declared_body_length(started.head));
  }
  if (pending_.empty()) return std::nullopt;
  size_t assembling = pending_.size();
  auto entry = pending_.find(key);
  if (entry == pending_.end()) return std::nullopt;
  entry->second.body.append(body);
  if (entry->second.body.size() > max_relayed_request_body || assembling > max_assembling_requests) {
    pending_.clear();
    return std::nullopt;
  }
  if (!is_last) return std::nullopt;
  RelayedRequest whole{std::move(key), std::move(entry->second.head), std::move(entry->second.body)};
  pending_.erase(entry);
  return whole;
}

bool relayed_request_admitted(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "PUT" && method != "POST") return false;
  bool family = target.starts_with("/dashboard/") || target.starts_with("/v1/") || target.starts_with("/mcp") ||
                target.starts_with("/oauth/");
  return family && target.find_first_of(" \r\n") == std::string_view::npos;
}

HttpRequest relayed_http_request(const Json& head, std::string body) {
  HttpRequest request;
  request.method = text_member(head, "method");
  std::string target = text_member(head, "path");
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  if (head.is_object() && head.contains("headers") && head["headers"].is_object()) {
    // The object iterates in ascending order of the names as received, so of
    // two names alike after lower-casing the later one wins.
    for (const auto& [name, value] : head["headers"].items()) {
      if (!value.is_string()) continue;
      std::string text;
      for (char c : value.get_ref<const std::string&>()) {
        if (c != '\r' && c != '\n') text.push_back(c);
      }
      request.headers[ascii_lower(name)] = std::move(text);
    }
  }
  request.body = std::move(body);
  request.via_relay = true;
  return request;
}

std::vector<std::pair<std::string, std::string>> relay_response_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  static const char* const forwarded[] = {
      "content-type", "content-range", "accept-ranges", "content-disposition", "set-cookie",
      // A refused caller learns how to authenticate; a connector's sign-in is redirected.
      "www-authenticate", "location",
      // Relayed dashboard pages must keep the protection they have on the PC.
      "x-frame-options", "x-content-type-options", "referrer-policy", "cache-control", "permissions-policy",
      "content-security-policy"};
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& header : headers) {
    std::string name = ascii_lower(header.first);
    for (const char* allowed : forwarded) {
      if (name == allowed) {
        kept.push_back(header);
        break;
      }
    }
  }
  return kept;
}
