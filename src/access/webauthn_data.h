// Parsing and checking of what a browser's authenticator sends: the client
// data JSON, the authenticator data and the CBOR attestation object with its
// COSE public key. Pure functions over bytes, no store and no clock, so the
// fuzz targets link this module alone. Safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/util.h"

// Scheme and host in lower case, ":443" after https and ":80" after http dropped.
std::string normalize_origin(std::string_view origin);
// Both origins equal once normalised.
bool origins_match(std::string_view reported, std::string_view expected);

// Failures: "bad client data", "wrong ceremony type", "challenge mismatch",
// "origin mismatch" (origins compared normalised), "cross-origin not allowed".
Status check_client_data(std::string_view client_data, std::string_view type, std::string_view challenge,
                         std::string_view origin);

struct AuthDataHeader {
  uint8_t flags = 0;
  uint32_t sign_count = 0;
};
inline constexpr uint8_t auth_flag_user_present = 0x01;
inline constexpr uint8_t auth_flag_user_verified = 0x04;
inline constexpr uint8_t auth_flag_attested_data = 0x40;

// Failures: "authData too short", "rpId mismatch", "user not present",
// "user not verified (Face ID / PIN required)".
Result<AuthDataHeader> check_auth_data(std::string_view auth_data, std::string_view rp_id);

// The "authData" byte string of a CBOR attestation object. Failures: "bad
// attestation" (not CBOR, or nested deeper than 256 levels), "no authData".
Result<std::string> attestation_auth_data(std::string_view attestation);

// The credential that registration data carries.
struct AttestedCredential {
  std::string id;  // raw bytes
  int64_t kty = 0;
  int64_t alg = 0;
  Json pub;  // {"x","y"} or {"n","e"} as hex_number_text
};
// Failures: "no credential data", "bad credential id", "bad key",
// "unsupported key type kty={} alg={}", "bad EC key".
Result<AttestedCredential> attested_credential(std::string_view auth_data, uint8_t flags);

// "0x" and the lowercase hex digits without leading zeros; "0x0" for none.
std::string hex_number_text(std::string_view bytes);
// Back to bytes (leading zero bytes are not restored); bad digit pairs skipped.
std::string hex_number_bytes(std::string_view text);
