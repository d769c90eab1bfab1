// The one open phone pairing link: a one-time code whose SHA-256 lives in
// auth.json "pair" for 900 seconds. Made by the owner on the PC, presented
// by a phone or by a browser setting up the first sign-in factor remotely.
// Any request thread may call these.
#pragma once
#include <string>
#include <string_view>

#include "access/auth.h"

// A new code (43 base64url characters); the previous link stops working.
Result<std::string> create_pairing_link();
// The code is the open, unexpired one; changes nothing.
bool pair_code_valid(const Json& state, std::string_view code);
Result<bool> check_pair_code(std::string_view code);
// The same test; when it holds, the link is used up.
Result<bool> consume_pair_code(std::string_view code);
// Counts a wrong code as a failed try "app pairing link" of the client.
Status record_bad_pairing_code(std::string_view client);
