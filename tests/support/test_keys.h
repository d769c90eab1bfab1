// Keys, signatures and certificates made by OpenSSL at test time: RSA and
// P-256 signing keys, a self-signed CA and a 127.0.0.1 server certificate it
// signs. Each object owns its keys; use from one thread.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

class TestKey {
 public:
  static TestKey rsa(int bits, unsigned long exponent = 65537);
  static TestKey p256();
  ~TestKey();
  TestKey(TestKey&&) noexcept;
  TestKey& operator=(TestKey&&) noexcept;

  // RSA: the modulus and exponent; P-256: the affine coordinates (32 bytes each).
  std::string n() const;
  std::string e() const;
  std::string x() const;
  std::string y() const;
  // RS256 (PKCS#1 v1.5) or ES256 (DER) signature over SHA-256 of the data.
  std::string sign(std::string_view data) const;
  evp_pkey_st* get() const { return key_; }

 private:
  explicit TestKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};

// A browser push subscription's `p256dh`: a fresh P-256 public key as an
// uncompressed point (0x04, x, y) in base64url without padding (87 characters).
std::string push_public_key();
// A subscription's `auth`: 16 bytes in base64url (22 characters).
inline constexpr const char* push_auth_secret = "YWFhYWFhYWFhYWFhYWFhYQ";

// A CA and a server certificate for 127.0.0.1 and localhost, as PEM files in a folder.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path server_cert_file;
  std::filesystem::path server_key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// A compact RS256 token "<header>.<claims>.<signature>" of the given JSON texts.
std::string sign_test_jwt(const TestKey& key, std::string_view header_json, std::string_view claims_json);
