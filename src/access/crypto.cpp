/*
 * Turns raw big-endian numbers into OpenSSL public keys and checks SHA-256 signatures against
 * them. Each verifier first tests the numbers and the signature's form byte by byte, then builds a
 * key through key_from_params() and hands it with the data and signature to verify_sha256().
 * OpenSSL objects are held in unique_ptr aliases, so an early return frees whatever was made up to
 * that point. The one piece of shared data is the constant curve order.
 */
#include "access/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace {

// The free function is a template argument, so the deleter holds no state; unique_ptr does not
// call it for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// The order n of P-256, big-endian.
constexpr unsigned char p256_order[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                          0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

std::string_view strip_leading_zeros(std::string_view number) {
  while (!number.empty() && number.front() == '\0') number.remove_prefix(1);
  return number;
}

// Eight bits for each byte below the top one, plus the bits used in the top byte: 01 00 01 gives 2
// * 8 + 1 = 17. Zero and empty input give 0.
size_t significant_bits(std::string_view number) {
  number = strip_leading_zeros(number);
  if (number.empty()) return 0;
  size_t bits = (number.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(number.front()); top; top >>= 1) ++bits;
  return bits;
}

// Compares two unsigned big-endian numbers without leading zeros.
int compare_numbers(std::string_view a, std::string_view b) {
  a = strip_leading_zeros(a);
  b = strip_leading_zeros(b);
  // With leading zeros gone, the longer number is the larger one. Equal lengths compare byte by
  // byte as unsigned values, so 0x80 ranks above 0x7f.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

BnPtr to_bignum(std::string_view bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
}

// Builds a public key of the named type, or gives null on failure. The builder stays the caller's.
// It keeps only pointers to pushed numbers and byte strings until OSSL_PARAM_BLD_to_param() runs
// here, so callers must keep those alive until this returns.
PkeyPtr key_from_params(const char* type, OSSL_PARAM_BLD* build) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build));
  if (!params) return nullptr;
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return PkeyPtr(key);
}

PkeyPtr p256_public_key(const P256Point& point) {
  // The uncompressed point form: 0x04, then x and y, 65 bytes in all. Both coordinates must
  // already be padded to 32 bytes, or the border between them shifts.
  std::string encoded = "\x04" + point.x + point.y;
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                        encoded.size())) {
    return nullptr;
  }
  PkeyPtr key = key_from_params("EC", build.get());
  if (!key) return nullptr;
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Refuses a point that is not on the curve; p256_key_from_xy() relies on this for its answer.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// No padding is chosen, so an RSA key uses OpenSSL's default, PKCS#1 v1.5. EVP_DigestVerify()
// gives 1 for a match and zero or a negative number otherwise, hence the comparison with 1.
bool verify_sha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// One DER INTEGER at the front of `input`: minimal, non-negative, at most 32
// bytes after its sign byte. Gives the number's bytes and consumes the element.
std::optional<std::string_view> read_der_integer(std::string_view& input) {
  if (input.size() < 2 || input[0] != 0x02) return std::nullopt;
  auto length = static_cast<unsigned char>(input[1]);
  // Only the one-byte length form is taken; it is enough for 33 content bytes.
  if (length == 0 || length >= 0x80 || input.size() < 2u + length) return std::nullopt;
  std::string_view content = input.substr(2, length);
  auto first = static_cast<unsigned char>(content[0]);
  if (first & 0x80) return std::nullopt;  // negative
  if (content.size() > 1 && first == 0 && !(static_cast<unsigned char>(content[1]) & 0x80)) {
    return std::nullopt;  // superfluous leading zero
  }
  // The sign byte goes before the size test, so 33 bytes starting with 00 still pass as a 32-byte
  // number. A lone 00 is kept and later refused by in_scalar_range().
  if (first == 0 && content.size() > 1) content.remove_prefix(1);
  if (content.size() > 32) return std::nullopt;
  input.remove_prefix(2u + length);
  return content;
}

// ECDSA needs r and s between 1 and n - 1.
bool in_scalar_range(std::string_view number) {
  std::string_view order(reinterpret_cast<const char*>(p256_order), sizeof p256_order);
  return !strip_leading_zeros(number).empty() && compare_numbers(number, order) < 0;
}

// The length byte must cover the rest of the signature exactly, and nothing may follow s. The
// largest valid body is two integers of 2 + 33 bytes, 70 in all, so the short length form
// suffices.
bool valid_es256_der(std::string_view signature) {
  if (signature.size() < 2 || signature[0] != 0x30) return false;
  auto length = static_cast<unsigned char>(signature[1]);
  if (length >= 0x80 || signature.size() != 2u + length) return false;
  std::string_view body = signature.substr(2);
  auto r = read_der_integer(body);
  if (!r) return false;
  auto s = read_der_integer(body);
  return s && body.empty() && in_scalar_range(*r) && in_scalar_range(*s);
}

}  // namespace

std::optional<P256Point> p256_key_from_xy(std::string_view x, std::string_view y) {
  // Also keeps 32 - size() below from wrapping around. A 31-byte x gets one zero byte in front.
  if (x.size() > 32 || y.size() > 32) return std::nullopt;
  P256Point point{std::string(32 - x.size(), '\0') + std::string(x),
                  std::string(32 - y.size(), '\0') + std::string(y)};
  if (!p256_public_key(point)) return std::nullopt;
  return point;
}

bool verify_es256(std::string_view x, std::string_view y, std::string_view data, std::string_view signature) {
  auto point = p256_key_from_xy(x, y);
  if (!point || !valid_es256_der(signature)) return false;
  PkeyPtr key = p256_public_key(*point);
  return key && verify_sha256(key.get(), data, signature);
}

bool verify_rs256(std::string_view n, std::string_view e, std::string_view data, std::string_view signature) {
  n = strip_leading_zeros(n);
  e = strip_leading_zeros(e);
  // OpenSSL takes any exponent, e = 1 included (which makes the signature block
  // itself a valid "signature"), so the key's limits are checked here.
  const size_t modulus_bits = significant_bits(n);
  // The zero test comes first because back() needs a non-empty number.
  if (modulus_bits == 0 || modulus_bits > 4096 || !(static_cast<unsigned char>(n.back()) & 1)) return false;
  // Two bits is the least for an odd e of 3; 65537 has 17.
  if (e.empty() || !(static_cast<unsigned char>(e.back()) & 1) || significant_bits(e) < 2 ||
      significant_bits(e) > 33 || compare_numbers(e, n) >= 0) {
    return false;
  }
  // Room for 0x00 0x01, eight 0xFF, 0x00 and the 51-byte SHA-256 DigestInfo.
  const size_t modulus_bytes = (modulus_bits + 7) / 8;
  // The signature keeps its leading zeros: a 2,047-bit modulus still needs (2047 + 7) / 8 = 256
  // bytes.
  if (modulus_bytes < 62 || signature.size() != modulus_bytes || compare_numbers(signature, n) >= 0)
    return false;

  BnPtr modulus = to_bignum(n);
  BnPtr exponent = to_bignum(e);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !build ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    return false;
  }
  PkeyPtr key = key_from_params("RSA", build.get());
  return key && verify_sha256(key.get(), data, signature);
}

void init_crypto_library() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
