// A software passkey authenticator for tests: an OpenSSL P-256 or RSA key,
// the client data JSON a browser writes, authenticator data, attestation
// objects of format "none" with the COSE public key, and signed assertions,
// each buildable in pieces so a test can spoil one part. Use from one thread.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_keys.h"

// A small CBOR writer: each function gives one encoded item.
namespace test_cbor {
std::string head(int major, uint64_t value);
std::string integer(int64_t value);
std::string bytes(std::string_view value);
std::string text(std::string_view value);
std::string map(const std::vector<std::pair<std::string, std::string>>& encoded_pairs);
std::string array(const std::vector<std::string>& encoded_items);
}  // namespace test_cbor

std::string client_data_json(std::string_view type, std::string_view challenge, std::string_view origin,
                             std::optional<bool> cross_origin = std::nullopt);
// RP id hash, flags, the count and, when given, the attested credential data
// (zero AAGUID, the id's length, the id, the COSE key bytes).
std::string authenticator_data(
    std::string_view rp_id, uint8_t flags, uint32_t sign_count,
    std::optional<std::pair<std::string, std::string>> id_and_cose_key = std::nullopt);
// {"fmt": "none", "attStmt": {}, "authData": <bytes>}.
std::string attestation_object(std::string_view auth_data);
std::string b64u(std::string_view bytes);

enum class SoftKeyType { es256, rs256 };

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(SoftKeyType type = SoftKeyType::es256);

  const std::string& credential_id() const { return credential_id_; }
  std::string credential_id_b64u() const;
  // The COSE_Key of the public key (kty, alg, crv/x/y or n/e).
  std::string cose_key() const;

  // The answer of the browser's create call for these creation options.
  nlohmann::json register_body(const nlohmann::json& creation_options, std::string_view origin,
                               std::string_view name = "") const;
  // The answer of the get call for these request options; the counter
  // advances by `step` first (0 for an authenticator without a counter).
  nlohmann::json assertion_body(const nlohmann::json& request_options, std::string_view origin,
                                uint32_t step = 1);
  // An assertion of given client data and authenticator data, correctly signed.
  nlohmann::json signed_assertion(std::string_view challenge, const std::string& client_data,
                                  const std::string& auth_data) const;

  uint32_t sign_count = 0;

 private:
  SoftKeyType type_;
  TestKey key_;
  std::string credential_id_;
};
