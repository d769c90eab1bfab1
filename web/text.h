// The front end's shared pure functions: loose readers of JSON answers, the
// text formats of times, durations and sizes, HTML escaping and the small
// markup snippets every panel uses. No browser calls, so the tests build them
// for the host too. Single-threaded like the page.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dash {

using Json = nlohmann::json;

// A missing key reads as null; never fails on a wrong type.
const Json& at(const Json& value, std::string_view key);
// A string as it is, null as "", anything else as its compact JSON text.
std::string show(const Json& value);
// null false; booleans themselves; numbers not 0; strings not empty; any array or object true.
bool truthy(const Json& value);
double num(const Json& value);              // 0 unless a number
std::vector<Json> list(const Json& value);  // empty unless an array
std::string esc(std::string_view text);     // & first, then < > " '
std::string e(const Json& value);           // esc(show(value))

std::string hh(double hour);      // "07:00"
std::string dur(double seconds);  // "59s", "5m 10s", "24h 0m", "2d 0h"; "—" when not finite
// A time `then` seen at `now` (Unix seconds): "—" when then is 0, "just now" under 45 s, else "5m ago".
std::string ago(double then, double now);
std::string bytes(double count);  // "1023 B", "100.0 KB", "512 MB"; "—" when not finite

std::string ic(std::string_view icon);       // an inline icon of the page's sprite
std::string grouped(std::string_view text);  // "ABCD EFGH IJ"

// The user agent's platform, for naming a passkey: "iPhone", "iPad", "Android phone", "Chromebook", "Mac",
// "Windows PC", "Linux PC"; "Passkey" when it names none of them.
std::string device_name(std::string_view user_agent);
bool on_a_phone(std::string_view user_agent);
// "Late night", "Good morning", "Good afternoon" or "Good evening" for a local hour.
std::string greeting(int hour);

}  // namespace dash
