/*
 * Turns the front end's start-up input, the page meta and the location hash, into plain values
 * without touching the browser. parse_hash relies on parameter, which splits a query into pairs
 * first and decodes each piece afterwards, so an encoded %26 stays inside its value.
 */
#include "web/route.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "web/text.h"

namespace dash {

namespace {
std::string field(const nlohmann::json& meta, std::string_view key) { return show(at(meta, key)); }

// Gives 0 to 15, with 'f' and 'F' both 15, or -1 for any other character; form_decoded tests for
// -1 before combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As URLSearchParams reads a value: '+' is a blank, %XX a byte.
std::string form_decoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    // "a%20b+c" becomes "a b c". A '%' without two hex digits after it, as in "5%" or "%zz", is
    // kept as it stands.
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The first pair with the name wins. A name without '=' gives an empty string, while an absent
// name gives nullopt.
std::optional<std::string> parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    if (form_decoded(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? "" : form_decoded(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}
}  // namespace

PageMeta parse_meta(std::string_view content) {
  // With exceptions off, broken JSON yields a discarded value instead of throwing, so the reads
  // below still run.
  auto meta = nlohmann::json::parse(content, nullptr, false);
  PageMeta parsed;
  parsed.local = field(meta, "mode") == "local";
  parsed.relay = truthy(at(meta, "relay"));
  parsed.base = field(meta, "base");
  parsed.pc = field(meta, "pc");
  parsed.vapid = field(meta, "vapid");
  parsed.csrf = field(meta, "csrf");
  return parsed;
}

HashArguments parse_hash(std::string_view hash) {
  if (hash.starts_with('#')) hash.remove_prefix(1);
  HashArguments arguments;
  if (hash.starts_with("oauth=")) {
    // The query itself is the rest of the hash, its own '&' included.
    std::string_view query = hash.substr(6);
    ConnectorRequest request;
    request.client_id = parameter(query, "client_id").value_or("");
    request.redirect_uri = parameter(query, "redirect_uri").value_or("");
    request.state = parameter(query, "state").value_or("");
    request.code_challenge = parameter(query, "code_challenge").value_or("");
    // A missing parameter is nullopt and equals neither text. The four values above do not affect
    // ok; absent ones are just empty.
    request.ok =
        parameter(query, "response_type") == "code" && parameter(query, "code_challenge_method") == "S256";
    arguments.connector = request;
    return arguments;
  }
  arguments.pair_token = parameter(hash, "pair").value_or("");
  return arguments;
}

std::string page_of_hash(std::string_view hash) {
  while (hash.starts_with('#')) hash.remove_prefix(1);
  for (std::string_view page : {"queue", "history", "connect", "settings", "security"}) {
    if (hash == page) return std::string(page);
  }
  if (hash == "activity" || hash == "system") return "activity";
  // Unknown hashes end here, including "pair=" and "oauth=" ones.
  return "home";
}

std::string offline_pill(int failures) {
  // Failures 1 and 2 still read as reconnecting; the third in a row reads as offline.
  return std::string("<i class=\"dot r\"></i>") + (failures <= 2 ? "Reconnecting…" : "Worker offline");
}

}  // namespace dash
