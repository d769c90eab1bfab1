/*
 * Turns the end of the server log into the dashboard's activity list. The text is walked backwards
 * line by line, lines of the wanted kinds are split into stamp and message, and each message is
 * reworded before it joins the list. Nothing is kept between calls.
 */
#include "dashboard/activity.h"

#include <re2/re2.h>

#include "dashboard/labels.h"
#include "runtime/app.h"

namespace {
const RE2& activity_line_regex() {
  static const RE2 pattern(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) )"
                           R"((job [0-9a-f]{16} .*|listening .*|local dashboard .*|worker stopped .*)$)");
  return pattern;
}

// " created by (\S+): \{.*$", with an outer group to find where it starts.
const RE2& created_by_regex() {
  static const RE2 pattern(R"(( created by (\S+): \{.*)$)");
  return pattern;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The match points into `message`, so its offset and the label are taken before the replacement
// changes that text.
std::string reworded(std::string message) {
  re2::StringPiece match, requester;
  if (RE2::PartialMatch(message, created_by_regex(), &match, &requester)) {
    size_t at = static_cast<size_t>(match.data() - message.data());
    std::string label = requester_label(std::string(requester));
    message.replace(at, match.size(), " submitted by " + label);
  }
  replace_all(message, " -> ", " \u2192 ");
  replace_all(message, "awaiting_approval", "needs approval");
  return message;
}
}  // namespace

Json activity_feed_from_log(std::string_view log_text, size_t limit) {
  Json items = Json::array();
  // Lines are cut from the back, so the limit keeps the newest. At `end` 0 the search is skipped,
  // because `end - 1` would wrap round. Text ending in a newline first gives an empty line, which
  // the pattern rejects.
  for (size_t end = log_text.size(); items.size() < limit;) {
    size_t newline = end == 0 ? std::string_view::npos : log_text.rfind('\n', end - 1);
    size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = log_text.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    std::string stamp, message;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), activity_line_regex(), &stamp, &message)) {
      // A line whose stamp cannot be parsed is dropped and does not count towards the limit.
      if (auto t = parse_local_time(stamp)) items.push_back(Json{{"t", *t}, {"msg", reworded(std::move(message))}});
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return items;
}

Json activity_feed() {
  std::string tail = read_tail(app().logs / "server.log", 300'000).value_or("");
  return activity_feed_from_log(tail, 60);
}
