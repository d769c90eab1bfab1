// Base64url as WebAuthn uses it: challenges and credential ids arrive as
// base64url text, and the browser's answers go back the same way. Pure.
#pragma once
#include <string>
#include <string_view>

namespace js {

// The bytes as base64url without trailing '='.
std::string b64u(std::string_view bytes);
// Accepts base64url and standard base64, with or without trailing '='; text
// that does not decode gives no bytes.
std::string unb64u(std::string_view text);

}  // namespace js
