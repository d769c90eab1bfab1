// The pure rules of the relay site's pages and of the service worker's push
// messages: PC names and pairing codes, what a visitor typed into the open
// form, the list of recently opened PCs, the pairing link's parts and the
// Android intent, and a push message turned into a notification. No browser
// calls, so the tests build them for the host too.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "web/text.h"

namespace site {

using dash::Json;

inline constexpr size_t recent_limit = 4;

// 3 to 24 of a-z, 0-9 and "-", not starting with "-".
bool name_ok(std::string_view name);
// 20 to 80 of A-Z, a-z, 0-9, "-" and "_".
bool code_ok(std::string_view code);

// The PC name in what was typed: trimmed, lower-cased, without a scheme, a
// leading "{host}/", or anything from the first "/", "?" or "#" on.
std::string typed_name(std::string_view typed, std::string_view host);

// The stored list (JSON text) with every entry that fails the name rule dropped.
std::vector<std::string> read_recent(std::string_view stored);
std::string recent_text(const std::vector<std::string>& names);
// The name first, other copies removed, at most `recent_limit` kept.
std::vector<std::string> remember(std::vector<std::string> names, std::string_view name);
std::vector<std::string> forget(std::vector<std::string> names, std::string_view name);

struct PairLink {
  std::string name;  // the fourth segment of "/app/pair/{name}"
  std::string code;  // the hash without "#"
  bool ok() const { return name_ok(name) && code_ok(code); }
};
PairLink pair_link(std::string_view path, std::string_view hash);
// What encodeURIComponent gives for the text.
std::string uri_component(std::string_view text);
std::string android_intent(const PairLink& link, std::string_view app_id, std::string_view origin);

// The notification of a push message's data (a JSON object or anything else).
struct PushNote {
  std::string title;  // "Velmor" when the message has none
  std::string body;
  std::string hash;  // "#" and lower-case letters, else "#queue"
  std::string tag;   // empty: no tag and no renotify
};
PushNote push_note(const Json& message);
// The page a clicked notification opens: the scope and the hash ("#queue" when empty).
std::string click_target(std::string_view scope, std::string_view hash);

}  // namespace site
