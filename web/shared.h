// Browser-side shared functions: the render cache, the toast and complaints,
// times in the browser's locale, the modal and copies to the clipboard.
#pragma once
#include <string>
#include <string_view>

#include "web/text.h"

namespace dash {

// Writes the markup only when it differs from what was last written there through this.
void set_h(std::string_view id, const std::string& html);
// Forgets what the cache holds for an id, for a caller that rebuilt a container.
void forget_h(std::string_view id);
void toast(const std::string& text);
// A toast, except for "locked" and "Cancelled", which the lock screen has dealt with.
void complain(const std::string& message);

// The state's `now` once a state is loaded, else the browser clock (Unix seconds).
// "just now", "5m ago"; "—" when falsy.
std::string ago(const Json& time);
// Copies the text content of the element with that id, and says so in a toast.
void copy_text(std::string_view id);

}  // namespace dash

namespace panels {

// Fills the modal with the markup and its close button, and shows it.
void modal(const std::string& html);
void close_modal();

}  // namespace panels
