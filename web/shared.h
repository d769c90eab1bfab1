// Browser-side shared functions: the render cache, the toast and complaints.
#pragma once
#include <string>
#include <string_view>

namespace dash {

// Writes the markup only when it differs from what was last written there through this.
void set_h(std::string_view id, const std::string& html);
// Forgets what the cache holds for an id, for a caller that rebuilt a container.
void forget_h(std::string_view id);
void toast(const std::string& text);
// A toast, except for "locked" and "Cancelled", which the lock screen has dealt with.
void complain(const std::string& message);

}  // namespace dash
