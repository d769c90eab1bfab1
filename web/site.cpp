/*
 * Pure text rules for names, pairing links, the recent list and push notes, without any access to
 * the page. The checks return yes or no and change nothing; the builders and readers don't check
 * the names and codes they handle, apart from the recent list's reader, which drops bad names.
 * Callers therefore combine them, for example cleaning typed text first and then testing the
 * resulting name.
 */
#include "web/site.h"

#include <algorithm>

namespace site {

namespace {
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Changes A-Z only and ignores the locale; bytes of other characters pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void drop_prefix(std::string& text, std::string_view prefix) {
  if (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
}

// A hash that names a page: "#" and one or more of a-z.
bool page_hash(std::string_view url) {
  // A lone "#" is refused, as are "#Queue" and "#a1"; "#queue" passes.
  if (url.size() < 2 || url[0] != '#') return false;
  return std::all_of(url.begin() + 1, url.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
}  // namespace

bool name_ok(std::string_view name) {
  // A hyphen can't come first but may come anywhere later, so "a-b" passes and "-ab" doesn't. The
  // length test runs first, which keeps name[0] within the text.
  if (name.size() < 3 || name.size() > 24 || !lower_or_digit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

bool code_ok(std::string_view code) {
  if (code.size() < 20 || code.size() > 80) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

std::string typed_name(std::string_view typed, std::string_view host) {
  while (!typed.empty() && is_blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && is_blank(typed.back())) typed.remove_suffix(1);
  // The order matters: lower case first, so scheme and host match in any spelling, then the
  // scheme, then the host, which is only recognised at the very start. With host "h", a typed
  // "H/My-Name?x" becomes "h/my-name?x", then "my-name?x", then "my-name". The result may be empty
  // or invalid, so it still needs name_ok.
  std::string name;
  for (char c : typed) name += ascii_lower(c);
  if (name.starts_with("https://")) {
    name.erase(0, 8);
  } else if (name.starts_with("http://")) {
    name.erase(0, 7);
  }
  std::string own;
  for (char c : host) own += ascii_lower(c);
  if (!own.empty()) drop_prefix(name, own + "/");
  size_t end = name.find_first_of("/?#");
  if (end != std::string::npos) name.erase(end);
  return name;
}

std::vector<std::string> read_recent(std::string_view stored) {
  std::vector<std::string> names;
  // With exceptions off, broken text gives a discarded value, which isn't an array, so it ends as
  // an empty list.
  Json list = Json::parse(stored, nullptr, false);
  if (!list.is_array()) return names;
  for (const Json& item : list) {
    if (item.is_string() && name_ok(item.get_ref<const std::string&>())) names.push_back(item.get<std::string>());
  }
  return names;
}

std::string recent_text(const std::vector<std::string>& names) { return Json(names).dump(); }

// Removing the name before putting it in front keeps it from appearing twice: c added to a, b, c
// gives c, a, b. The cut then drops names from the end, the least recently remembered.
std::vector<std::string> remember(std::vector<std::string> names, std::string_view name) {
  names = forget(std::move(names), name);
  names.insert(names.begin(), std::string(name));
  if (names.size() > recent_limit) names.resize(recent_limit);
  return names;
}

std::vector<std::string> forget(std::vector<std::string> names, std::string_view name) {
  std::erase(names, name);
  return names;
}

// The name is the piece after the third slash, up to the next one: "/a/b/c/d" gives "c". A path
// with fewer slashes leaves the name empty. Neither part is checked here.
PairLink pair_link(std::string_view path, std::string_view hash) {
  PairLink link;
  size_t index = 0;
  while (true) {
    size_t slash = path.find('/');
    if (index == 3) {
      link.name = std::string(path.substr(0, slash));
      break;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    ++index;
  }
  if (hash.starts_with('#')) hash.remove_prefix(1);
  link.code = std::string(hash);
  return link;
}

std::string uri_component(std::string_view text) {
  static constexpr std::string_view kept = "-_.!~*'()";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    // The unsigned byte keeps the shift and the table index from going negative where char is
    // signed. Text is encoded byte by byte, so "/" becomes "%2F" and a two-byte UTF-8 character
    // becomes two escapes.
    auto byte = static_cast<unsigned char>(c);
    if (lower_or_digit(c) || (c >= 'A' && c <= 'Z') || kept.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}

// Name and code go in as they are, so they should have passed name_ok and code_ok, whose
// characters need no encoding. The fallback address is encoded because a semicolon ends a field in
// an intent link.
std::string android_intent(const PairLink& link, std::string_view app_id, std::string_view origin) {
  return "intent://pair/" + link.name + "?t=" + link.code + "#Intent;scheme=zuvagpu;package=" + std::string(app_id) +
         ";S.browser_fallback_url=" + uri_component(std::string(origin) + "/download") + ";end";
}

PushNote push_note(const Json& message) {
  PushNote note;
  auto text = [&](std::string_view key) {
    // A missing field and one of another type both read as empty, so an odd message still yields a
    // usable note.
    const Json& value = dash::at(message, key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  note.title = text("title");
  if (note.title.empty()) note.title = "Velmor";
  note.body = text("body");
  std::string url = text("url");
  // Only a plain page hash is taken from the message; any other address is replaced by the queue
  // page.
  note.hash = page_hash(url) ? url : "#queue";
  note.tag = text("tag");
  return note;
}

// The hash is appended unchecked; push_note already limits the one it returns to a page hash.
std::string click_target(std::string_view scope, std::string_view hash) {
  return std::string(scope) + (hash.empty() ? std::string("#queue") : std::string(hash));
}

}  // namespace site
