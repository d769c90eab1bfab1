// The browser access layer: elements by id, their text, markup, classes and
// attributes, timers, fetch, and JavaScript functions that call back into C++.
// Every callback runs to completion on the page's event loop; a promise
// continuation is kept until it runs once and is then dropped.
#pragma once
#include <emscripten/val.h>

#include <functional>
#include <string>
#include <string_view>

namespace js {

using emscripten::val;

val global(const char* name);
val document();
// The element of that id, or undefined; every setter below ignores a missing element.
val by_id(std::string_view id);
void set_html(std::string_view id, const std::string& html);
void set_text(std::string_view id, const std::string& text);
void set_hidden(std::string_view id, bool hidden);
void toggle_class(const val& element, const char* name, bool on);
std::string text_of(const val& value);  // a string value, else ""

// A JavaScript function that runs `handler` with its first argument each time it is called.
val function(std::function<void(val)> handler);
// Runs `done(true, value)` or `done(false, reason)` once the promise settles.
void settle(val promise, std::function<void(bool, val)> done);

int set_timeout(int ms, std::function<void()> handler);
int set_interval(int ms, std::function<void()> handler);
void clear_timer(int& handle);  // clears a timeout or interval and sets the handle to 0

double now_ms();  // Date.now()
int local_hour();
std::string user_agent();

// The QR code of the text as SVG markup, or "" when it does not fit.
std::string qr_svg(const std::string& text);
// An ArrayBuffer (or view) as base64url, and base64url text as a new Uint8Array.
std::string buffer_b64u(const val& buffer);
val buffer_unb64u(const std::string& text);

}  // namespace js
