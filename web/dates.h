// Times in the browser's locale and time zone (Unix seconds in, texts out).
#pragma once
#include <string>

#include "web/text.h"

namespace dash {

// "14:05" in the locale's two-digit hour and minute.
std::string clock(double seconds);
// "—" when falsy; the clock for a time today, else "19 Dec 14:05" in the locale's order.
std::string when(const Json& value);
// The state's `now` once a state is loaded, else the browser clock.
double now_seconds();

}  // namespace dash
