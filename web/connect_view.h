// The connections page and the connector consent dialog as markup: the public
// address, phone pairing, AI-tool sign-ins and API keys, ready-made snippets,
// paired phones and browser notifications. Every outside text is escaped.
// Pure; tested on the host.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "web/text.h"

namespace panels {

using dash::Json;

// How the page should offer notifications on this browser.
enum class PushHere {
  possible,     // relay page with a push key and a browser that can subscribe
  not_relayed,  // not delivered by the relay site
  ios_hint,     // an iPhone or iPad that needs the page on its home screen first
  unsupported,
};
// The order of the checks: possible, then not relayed, then iOS, then unsupported.
PushHere push_here(bool possible, bool relayed, std::string_view user_agent, int max_touch_points);

struct ConnectView {
  Json connect;          // the /connect answer
  Json push;             // the /push answer
  std::string endpoint;  // this browser's push endpoint, or ""
  std::string new_key;   // the key made in this page's life, or ""
  PushHere push_here = PushHere::unsupported;
  // `dash::when` and `dash::ago` of a time value, which need the browser's clock and locale.
  std::function<std::string(const Json&)> when;
  std::function<std::string(const Json&)> ago;
};
std::string connect_page(const ConnectView& view);

// Scheme and host of an address, without its path.
std::string origin_of(std::string_view address);
// The subscription id of this browser (its endpoint ends with the record's tail), or "".
std::string this_device(const Json& subs, std::string_view endpoint);

// The pairing modal's body, with an empty QR container `pqr` for the caller to fill.
std::string pair_dialog(const std::string& url, const Json& minutes);
// The consent modal's body, and the one shown when a sign-in link cannot be used.
std::string consent_dialog(const Json& client_name, const Json& redirect_host);
std::string consent_problem(const std::string& message);

}  // namespace panels
