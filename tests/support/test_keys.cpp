/*
 * Makes throwaway keys, signatures and certificates with OpenSSL and hands them out as raw
 * big-endian bytes, base64url text or PEM files. A TestKey owns one EVP_PKEY, which the
 * certificate maker borrows through get(). The CA is made before the server certificate, which
 * takes its issuer name and signature from it. Calls wrapped in check turn an OpenSSL failure into
 * an exception.
 */
#include "support/test_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "base/util.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// Gives the shortest big-endian form, without leading zeros: the exponent 65537 becomes the three
// bytes 01 00 01. OpenSSL allocates the number because the pointer starts null, so it is freed
// here.
std::string bignum_param(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &number) == 1, name);
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return bytes;
}

// A P-256 coordinate whose top byte is zero would come out of bignum_param with 31 bytes or fewer
// and shift whatever follows it; here zeros at the front keep it at 32.
std::string padded_param(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &number) == 1, name);
  std::string bytes(32, '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  BN_free(number);
  return bytes;
}

void write_pem(const std::filesystem::path& path, auto writer) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open pem file");
  check(writer(file) == 1, "write pem");
  std::fclose(file);
}

// A null issuer makes the certificate name itself as issuer, so issuer_key must then be the
// subject's own key. The caller frees the result with X509_free.
X509* make_certificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer, const char* common_name,
                       bool is_ca, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until one day (86,400
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is freed straight after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  };
  if (is_ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign certificate");
  return cert;
}
}  // namespace

TestKey TestKey::rsa(int bits, unsigned long exponent) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  check(context && EVP_PKEY_keygen_init(context) == 1, "rsa keygen init");
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits) == 1, "rsa bits");
  check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, e) == 1, "rsa exponent");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(context, &key) == 1, "rsa keygen");
  BN_free(e);
  EVP_PKEY_CTX_free(context);
  return TestKey(key);
}

TestKey TestKey::p256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "ec keygen");
  return TestKey(key);
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }
TestKey::TestKey(TestKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
TestKey& TestKey::operator=(TestKey&& other) noexcept {
  // The old key passes to the other object, whose destructor frees it.
  std::swap(key_, other.key_);
  return *this;
}

std::string TestKey::n() const { return bignum_param(key_, OSSL_PKEY_PARAM_RSA_N); }
std::string TestKey::e() const { return bignum_param(key_, OSSL_PKEY_PARAM_RSA_E); }
std::string TestKey::x() const { return padded_param(key_, OSSL_PKEY_PARAM_EC_PUB_X); }
std::string TestKey::y() const { return padded_param(key_, OSSL_PKEY_PARAM_EC_PUB_Y); }

// The point has 1 + 32 + 32 = 65 bytes: 21 groups of three give 84 characters and the last two
// bytes give 3, so 87. The private half is dropped with the key.
std::string push_public_key() {
  TestKey key = TestKey::p256();
  return base64url_encode("\x04" + key.x() + key.y());
}

// The key's type picks the algorithm. The first EVP_DigestSign call reports the largest possible
// size, the second signs and sets the real one. An ECDSA signature in DER varies in length, up to
// 72 bytes for P-256, so the string is cut to fit.
std::string TestKey::sign(std::string_view data) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  check(EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1, "sign init");
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  check(EVP_DigestSign(context, nullptr, &length, bytes, data.size()) == 1, "sign size");
  std::string signature(length, '\0');
  check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       data.size()) == 1,
        "sign");
  signature.resize(length);
  EVP_MD_CTX_free(context);
  return signature;
}

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  TestKey ca_key = TestKey::p256();
  TestKey server_key = TestKey::p256();
  X509* ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "velmor test CA", true, 1);
  X509* server = make_certificate(server_key.get(), ca_key.get(), ca, "127.0.0.1", false, 2);
  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_pem(files.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca); });
  write_pem(files.server_cert_file, [&](FILE* f) { return PEM_write_X509(f, server); });
  write_pem(files.server_key_file, [&](FILE* f) {
    // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(ca);
  X509_free(server);
  return files;
}

// The signature covers the encoded text with its dot, not the raw JSON. Nothing compares the
// header's algorithm with the key, so an RS256 header needs an RSA key.
std::string sign_test_jwt(const TestKey& key, std::string_view header_json, std::string_view claims_json) {
  std::string signed_part = base64url_encode(header_json) + "." + base64url_encode(claims_json);
  return signed_part + "." + base64url_encode(key.sign(signed_part));
}
