/*
 * Plays the browser and the passkey device in WebAuthn registration and sign-in. Both answers
 * start from the server's options: the challenge goes into the client data, the RP id into the
 * authenticator data, and the parts are base64url-encoded into a JSON body. Registration wraps the
 * public key in CBOR, while an assertion signs the two parts with the private key. The signature
 * counter lives in sign_count, which only assertion_body advances, though a test may set it
 * directly.
 */
#include "support/soft_authenticator.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "base/util.h"

namespace test_cbor {

// The major type fills the top three bits of the first byte. Values below 24 sit in the low five
// bits; larger ones put 24 to 27 there and follow in 1, 2, 4 or 8 big-endian bytes. A byte string
// of 32 bytes (major 2) therefore starts with 0x58 0x20.
std::string head(int major, uint64_t value) {
  std::string out;
  const auto type = static_cast<char>(major << 5);
  if (value < 24) {
    out += static_cast<char>(type | static_cast<char>(value));
    return out;
  }
  int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffu ? 4 : 8;
  out += static_cast<char>(type | static_cast<char>(bytes == 1   ? 24
                                                    : bytes == 2 ? 25
                                                    : bytes == 4 ? 26
                                                                 : 27));
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string integer(int64_t value) {
  // CBOR stores a negative number n as -1 - n under major type 1: -7 becomes 6, encoded 0x26, and
  // -257 becomes 256, encoded 0x39 0x01 0x00. This form does not overflow even for the smallest
  // int64_t.
  return value >= 0 ? head(0, static_cast<uint64_t>(value)) : head(1, static_cast<uint64_t>(-1 - value));
}

std::string bytes(std::string_view value) { return head(2, value.size()) + std::string(value); }
std::string text(std::string_view value) { return head(3, value.size()) + std::string(value); }

// The head counts pairs, not items. Keys and values must already be encoded, and they are written
// in the order given, without sorting or a check for duplicates.
std::string map(const std::vector<std::pair<std::string, std::string>>& encoded_pairs) {
  std::string out = head(5, encoded_pairs.size());
  for (const auto& [key, value] : encoded_pairs) out += key + value;
  return out;
}

std::string array(const std::vector<std::string>& encoded_items) {
  std::string out = head(4, encoded_items.size());
  for (const auto& item : encoded_items) out += item;
  return out;
}

}  // namespace test_cbor

std::string b64u(std::string_view bytes) { return base64url_encode(bytes); }

std::string client_data_json(std::string_view type, std::string_view challenge, std::string_view origin,
                             std::optional<bool> cross_origin) {
  nlohmann::json data{{"type", type}, {"challenge", challenge}, {"origin", origin}};
  // Left out entirely when not given, which a server can tell apart from an explicit false.
  if (cross_origin) data["crossOrigin"] = *cross_origin;
  return data.dump();
}

std::string authenticator_data(std::string_view rp_id, uint8_t flags, uint32_t sign_count,
                               std::optional<std::pair<std::string, std::string>> id_and_cose_key) {
  std::string data = sha256_bytes(rp_id);
  data += static_cast<char>(flags);
  // Big-endian, so a count of 258 becomes 00 00 01 02. Hash, flags and count together make 37
  // bytes, the full length when no credential is attached.
  for (int i = 3; i >= 0; --i) data += static_cast<char>((sign_count >> (8 * i)) & 0xff);
  if (id_and_cose_key) {
    const auto& [id, cose_key] = *id_and_cose_key;
    data += std::string(16, '\0');
    // Two big-endian bytes: the authenticator's own 32-byte id gives 00 20.
    data += static_cast<char>((id.size() >> 8) & 0xff);
    data += static_cast<char>(id.size() & 0xff);
    data += id + cose_key;
  }
  return data;
}

std::string attestation_object(std::string_view auth_data) {
  using namespace test_cbor;
  return map({{text("fmt"), text("none")}, {text("attStmt"), map({})}, {text("authData"), bytes(auth_data)}});
}

SoftAuthenticator::SoftAuthenticator(SoftKeyType type)
    : type_(type), key_(type == SoftKeyType::es256 ? TestKey::p256() : TestKey::rsa(2048)) {
  credential_id_.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(credential_id_.data()), 32) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
}

std::string SoftAuthenticator::credential_id_b64u() const { return b64u(credential_id_); }

std::string SoftAuthenticator::cose_key() const {
  using namespace test_cbor;
  // Label 1 is the key type (2 for elliptic curve, 3 for RSA) and label 3 the algorithm (-7 for
  // ES256, -257 for RS256). The negative labels depend on the key type: -1 is the curve here but
  // the modulus in the RSA map below.
  if (type_ == SoftKeyType::es256) {
    return map({{integer(1), integer(2)},
                {integer(3), integer(-7)},
                {integer(-1), integer(1)},
                {integer(-2), bytes(key_.x())},
                {integer(-3), bytes(key_.y())}});
  }
  return map({{integer(1), integer(3)},
              {integer(3), integer(-257)},
              {integer(-1), bytes(key_.n())},
              {integer(-2), bytes(key_.e())}});
}

nlohmann::json SoftAuthenticator::register_body(const nlohmann::json& creation_options,
                                                std::string_view origin, std::string_view name) const {
  const std::string challenge = creation_options.at("challenge").get<std::string>();
  const std::string rp_id = creation_options.at("rp").at("id").get<std::string>();
  const std::string auth_data =
      authenticator_data(rp_id, 0x45, sign_count, std::make_pair(credential_id_, cose_key()));
  nlohmann::json body{{"challenge", challenge},
                      {"clientDataJSON", b64u(client_data_json("webauthn.create", challenge, origin))},
                      {"attestationObject", b64u(attestation_object(auth_data))}};
  if (!name.empty()) body["name"] = name;
  return body;
}

nlohmann::json SoftAuthenticator::assertion_body(const nlohmann::json& request_options,
                                                 std::string_view origin, uint32_t step) {
  sign_count += step;
  const std::string challenge = request_options.at("challenge").get<std::string>();
  const std::string rp_id = request_options.at("rpId").get<std::string>();
  return signed_assertion(challenge, client_data_json("webauthn.get", challenge, origin),
                          authenticator_data(rp_id, 0x05, sign_count));
}

nlohmann::json SoftAuthenticator::signed_assertion(std::string_view challenge, const std::string& client_data,
                                                   const std::string& auth_data) const {
  // The signature covers the raw authenticator data followed by the SHA-256 of the client data, so
  // the same exact bytes must go into the body below. The challenge is not signed separately, only
  // as part of the client data.
  const std::string signature = key_.sign(auth_data + sha256_bytes(client_data));
  return nlohmann::json{{"challenge", challenge},
                        {"id", credential_id_b64u()},
                        {"clientDataJSON", b64u(client_data)},
                        {"authenticatorData", b64u(auth_data)},
                        {"signature", b64u(signature)}};
}
