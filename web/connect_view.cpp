/*
 * Builds the connections page and its pairing and sign-in dialogs as HTML strings from JSON
 * answers, without touching the browser. connect_page is the main path: it returns a single card
 * when there is no relay object, and otherwise works out address, origin and key once and appends
 * one card after another. The helpers in the unnamed namespace supply the repeated markup and
 * mostly insert their string arguments as they come, so outside text has to be escaped at the
 * call. Buttons carry ids or data attributes instead of handlers, so those names must stay in step
 * with the click code, such as consent_click.
 */
#include "web/connect_view.h"

#include <utility>
#include <vector>

namespace panels {

namespace {
using dash::at;
using dash::e;
using dash::esc;
using dash::ic;
using dash::show;
using dash::truthy;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The id passed here is also the id of the code or pre element that holds the text, so the two
// must change together.
std::string copy_button(std::string_view id) {
  return "<button type=\"button\" class=\"btn sm\" data-copy=\"" + std::string(id) + "\">Copy</button>";
}

// Escapes the title but inserts the body as markup, so the caller escapes any data inside the
// body.
std::string card(bool wide, std::string_view icon, std::string_view title, const std::string& body) {
  return std::string("<div class=\"card") + (wide ? " wide" : "") + "\"><div class=\"ch\">" + ic(icon) +
         esc(title) + "</div>" + body + "</div>";
}

std::string small(const std::string& text) { return "<small class=\"cs\">" + text + "</small>"; }
// Takes finished markup, because callers pass bold and code tags through it; plain text needs esc
// first.
std::string hint(const std::string& html) { return "<div class=\"hint\">" + html + "</div>"; }

// Title, detail and button go in unescaped; the callers run e or esc over the first two and build
// the third with danger.
std::string row(std::string_view icon, const std::string& title, const std::string& detail,
                const std::string& button) {
  return "<div class=\"srow\"><div class=\"sic\">" + ic(icon) + "</div><div class=\"grow\"><b>" + title +
         "</b><small>" + detail + "</small></div>" + button + "</div>";
}

// The record's id becomes the value of the given attribute, which tells a click both what to do
// and to which record. Only the id is escaped, so attribute and label must be literals.
std::string danger(std::string_view attribute, const Json& id, std::string_view label) {
  return "<button type=\"button\" class=\"btn sm dan\" " + std::string(attribute) + "=\"" + e(id) + "\">" +
         std::string(label) + "</button>";
}

// The two arguments differ: rows is finished markup, while empty is plain text and is escaped
// here.
std::string rows_or(const std::string& rows, std::string_view empty) {
  return rows.empty() ? hint(esc(empty)) : "<div class=\"slist\">" + rows + "</div>";
}

// A sign-in shows when its grant ends, a key when it was made. The detail line is put together as
// plain text and escaped once as a whole, so the results of when and ago must not be escaped
// before.
std::string key_row(const ConnectView& view, const Json& key, bool sign_in) {
  std::string made = sign_in ? "Signed in until " + view.when(at(key, "grant_expires"))
                             : "Made " + view.when(at(key, "created"));
  std::string used = truthy(at(key, "last_used")) ? "used " + view.ago(at(key, "last_used")) : "not used yet";
  return row("key", e(at(key, "name")), esc(made + " · " + used),
             danger("data-kr", at(key, "id"), sign_in ? "Sign out" : "Revoke"));
}

struct Snippet {
  const char* id;
  const char* title;
  std::string text;
};

// A subscription wins over push_here: a subscribed browser gets the test button whatever the enum
// says. The address matters only for not_relayed, where an empty one is replaced by general words.
std::string notification_action(const ConnectView& view, bool subscribed, const std::string& address) {
  if (subscribed) return "<button type=\"button\" class=\"btn\" id=\"ptest\">" + ic("ok") + "Send a test</button>";
  switch (view.push_here) {
    case PushHere::possible:
      return "<button type=\"button\" class=\"btn pri\" id=\"pon\">" + ic("plus") + "Turn on for this device</button>";
    case PushHere::not_relayed:
      return hint("Open <b>" + (address.empty() ? std::string("your public address") : esc(address)) +
                  "</b> on the phone or browser that should be notified, and turn them on there.");
    case PushHere::ios_hint:
      return hint(
          "On iPhone / iPad: tap Share, then <b>Add to Home Screen</b>. Open Velmor from the home screen and turn "
          "notifications on here (iOS 16.4 or newer).");
    // Leaves the switch for the return below it, so that every path through the function returns
    // some markup.
    case PushHere::unsupported:
      break;
  }
  return hint("This browser cannot show notifications. Use Chrome, Edge, Firefox or the Android app.");
}
}  // namespace

PushHere push_here(bool possible, bool relayed, std::string_view user_agent, int max_touch_points) {
  if (possible) return PushHere::possible;
  if (!relayed) return PushHere::not_relayed;
  // Safari on an iPad can report itself as a Macintosh, so the touch points tell the two apart: a
  // Macintosh agent with 5 touch points gets the iOS hint, one with 0 is unsupported.
  bool apple_touch = contains(user_agent, "iPhone") || contains(user_agent, "iPad") ||
                     contains(user_agent, "iPod") || (contains(user_agent, "Macintosh") && max_touch_points > 1);
  return apple_touch ? PushHere::ios_hint : PushHere::unsupported;
}

std::string origin_of(std::string_view address) {
  size_t scheme = address.find("://");
  // The search starts behind the scheme mark, or its own slashes would count as the path. With
  // https the mark is at 5, so the search begins at 8. If nothing is found, path is npos and
  // substr keeps the whole address.
  size_t path = address.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(address.substr(0, path));
}

std::string this_device(const Json& subs, std::string_view endpoint) {
  if (endpoint.empty()) return "";
  for (const Json& sub : dash::list(subs)) {
    std::string tail = show(at(sub, "endpoint_tail"));
    // Every string ends with the empty string, so without the tail check a record lacking a tail
    // would match any browser. The first matching record wins.
    if (!tail.empty() && endpoint.ends_with(tail)) return show(at(sub, "id"));
  }
  return "";
}

std::string connect_page(const ConnectView& view) {
  const Json& relay = at(view.connect, "relay");
  // Everything below needs the relay's url, so any relay value that is not an object ends the page
  // here.
  if (!relay.is_object()) {
    return "<div class=\"card wide\">" +
           hint("This PC has no public address yet. Run <code>velmor setup</code> to get one.") + "</div>";
  }
  std::string address = show(at(relay, "url"));
  // Download links hang on the bare origin, while the /mcp and /v1 addresses keep the full address
  // with its path.
  std::string origin = origin_of(address);
  std::string key = view.new_key.empty() ? "YOUR_API_KEY" : view.new_key;
  std::string html;

  std::string body = small(truthy(at(relay, "connected")) ? "Online. Reachable from anywhere."
                                                          : "Not connected to the relay right now.");
  body += "<div class=\"crow\"><code id=\"addr\">" + esc(address) + "</code>" + copy_button("addr") + "</div>";
  body += "<button type=\"button\" class=\"btn pri\" id=\"pair\">" + ic("plus") + "Pair a phone</button>";
  const Json& invite = at(view.connect, "invite");
  // Only the presence of an invite is used. Its code is not put into the markup: the pre element
  // starts empty and hidden and has to be filled when Show is pressed.
  if (truthy(invite)) {
    body += "<div class=\"inv\"><div class=\"crow\"><small>Invite code for friends (keep private)</small>"
            "<button type=\"button\" class=\"btn sm\" id=\"inv-show\">Show</button></div><pre id=\"inv\" hidden></pre>"
            "<a href=\"" +
            esc(origin) + "/download/VelmorSetup.exe\">Installer for their PC</a></div>";
  }
  html += card(false, "phone", "Your address", body);

  std::vector<Json> sign_ins, keys;
  // Only the kind "oauth" counts as a sign-in. Every other record, also one without a kind, lands
  // among the API keys, so none drops out of the page.
  for (const Json& record : dash::list(at(view.connect, "keys"))) {
    (show(at(record, "kind")) == "oauth" ? sign_ins : keys).push_back(record);
  }
  std::string rows;
  for (const Json& record : sign_ins) rows += key_row(view, record, true);
  body = small("No key to copy. Add this address as a connector, then approve the sign-in here. Jobs still wait for "
               "your approval.");
  body += "<div class=\"crow\"><code id=\"mcpaddr\">" + esc(address + "/mcp") + "</code>" + copy_button("mcpaddr") +
          "</div>";
  body += hint(
      "In ChatGPT: Settings, Connectors, add a custom connector with this address, authentication OAuth. In Claude: "
      "Settings, Connectors, Add custom connector.");
  body += rows_or(rows, "Nothing signed in yet.");
  html += card(true, "link", "Sign in an AI tool (ChatGPT, Claude)", body);

  // rows is shared by the cards below; without clearing it the sign-ins would be listed again as
  // API keys.
  rows.clear();
  for (const Json& record : keys) rows += key_row(view, record, false);
  body = small("An AI tool needs a key to send jobs. Jobs still wait for your approval.");
  body += rows_or(rows, "No keys yet. Make one for each AI tool.");
  body +=
      "<div class=\"crow\"><input id=\"kname\" placeholder=\"Name, e.g. Codex\" maxlength=\"30\" autocomplete=\"off\">"
      "<button type=\"button\" class=\"btn pri\" id=\"kmake\">Create key</button></div>";
  if (!view.new_key.empty()) {
    body += "<div class=\"nkbox\"><div class=\"crow\"><b>New key: copy it now, it is not shown again</b>" +
            copy_button("nk") + "</div><pre id=\"nk\" class=\"newkey\">" + esc(view.new_key) + "</pre></div>";
  }
  html += card(false, "key", "API keys", body);

  rows.clear();
  for (const Json& app : dash::list(at(view.connect, "apps"))) {
    rows += row("phone", e(at(app, "name")),
                esc("Paired " + view.when(at(app, "created")) + " · seen " + view.ago(at(app, "last_seen"))),
                danger("data-ar", at(app, "id"), "Remove"));
  }
  body = small("Approve from the notification. Install the app, press Pair a phone, scan the code.");
  body += rows_or(rows, "No phone app paired yet.");
  body += "<a class=\"btn\" href=\"" + esc(origin) + "/download\" target=\"_blank\" rel=\"noopener\">" + ic("dl") +
          "Get the app</a>";
  html += card(true, "phone", "Android app", body);

  const Json& subs = at(view.push, "subs");
  // An empty result means that no listed subscription belongs to this browser; the label, the
  // wording and the button below all follow from it.
  std::string mine = this_device(subs, view.endpoint);
  rows.clear();
  for (const Json& sub : dash::list(subs)) {
    // The check for an empty mine keeps a record without an id from being marked as this device
    // when nothing matched.
    bool here = !mine.empty() && show(at(sub, "id")) == mine;
    rows += row("phone", e(at(sub, "name")) + (here ? " · this device" : ""),
                esc("On since " + view.when(at(sub, "created"))), danger("data-pr", at(sub, "id"), "Turn off"));
  }
  body = small(std::string("Get told when a job needs your approval") + (mine.empty() ? "." : ". On for this device."));
  body += "<div class=\"pact\">" + notification_action(view, !mine.empty(), address) + "</div>";
  if (!rows.empty()) body += "<div class=\"slist\">" + rows + "</div>";
  html += card(true, "bell", "Notifications", body);

  // These texts are plain and are escaped once in the loop below; escaping address or key here as
  // well would show the entities to the reader. The Codex text names an environment variable
  // instead of holding the key, so a new key appears in the other three only.
  const Snippet snippets[] = {
      {"s-claude", "Claude Code",
       "claude mcp add --transport http velmor " + address + "/mcp --header \"Authorization: Bearer " + key + "\""},
      {"s-codex", "Codex (~/.codex/config.toml, then set ZUVA_KEY)",
       "[mcp_servers.velmor]\nurl = \"" + address + "/mcp\"\nbearer_token_env_var = \"ZUVA_KEY\""},
      {"s-gem", "Gemini CLI / Antigravity (mcpServers in settings)",
       "{\"mcpServers\": {\"velmor\": {\"httpUrl\": \"" + address + "/mcp\", \"headers\": {\"Authorization\": \"Bearer " +
           key + "\"}}}}"},
      {"s-any", "Any agent with a terminal (check the worker; job calls are under /v1)",
       "curl -H \"Authorization: Bearer " + key + "\" " + address + "/v1/status"},
  };
  body = small(view.new_key.empty() ? "Replace YOUR_API_KEY with a key from above." : "Your new key is filled in below.");
  for (const Snippet& snippet : snippets) {
    body += std::string("<div class=\"snip\"><div class=\"crow\"><b>") + esc(snippet.title) + "</b>" +
            copy_button(snippet.id) + "</div><pre id=\"" + snippet.id + "\">" + esc(snippet.text) + "</pre></div>";
  }
  html += card(true, "link", "Connect your AI tool", body);
  return html;
}

// The url is also shown as text with a copy button, so pairing does not depend on the QR code
// being scanned.
std::string pair_dialog(const std::string& url, const Json& minutes) {
  return "<h3>" + ic("phone") + "Pair a phone</h3>" +
         hint("Scan with the phone camera within " + e(minutes) +
              " minutes. Works once. With the Android app installed it opens the app; otherwise it opens in the "
              "browser.") +
         "<div class=\"qr\" id=\"pqr\"></div><div class=\"crow\"><code id=\"plink\">" + esc(url) + "</code>" +
         copy_button("plink") + "</div>";
}

// Both values come from the /oauth/preview answer and pass through e, since hint does not escape.
// The ids oa7, oa30 and odeny are the ones consent_click turns into 7, 30 and 0 days.
std::string consent_dialog(const Json& client_name, const Json& redirect_host) {
  return "<h3>" + ic("key") + "Sign in " + e(client_name) + "?</h3>" +
         hint("It will be able to send render jobs to this PC's GPU, check them and download the frames. Every job "
              "still waits for your approval. You can sign it out here any time.") +
         hint("It returns to <b>" + e(redirect_host) + "</b>. Only continue if you just started this from that tool.") +
         "<div class=\"crow\"><button type=\"button\" class=\"btn pri\" id=\"oa7\">Allow 7 days</button>"
         "<button type=\"button\" class=\"btn\" id=\"oa30\">Allow 30 days</button></div>"
         "<button type=\"button\" class=\"btn sm dan\" id=\"odeny\">Not now</button>";
}

std::string consent_problem(const std::string& message) {
  return "<h3>" + ic("key") + "Sign-in link</h3>" + hint(esc(message));
}

}  // namespace panels
