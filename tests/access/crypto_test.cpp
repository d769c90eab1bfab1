/*
 * Tests the ES256 and RS256 signature checks and the building of P-256 keys from coordinates. Keys
 * are made fresh on each run, and OpenSSL's big numbers and hand-written DER supply the forms an
 * ordinary signer would not produce, such as s replaced by n - s, values out of range or an
 * oversized RSA modulus. Each table begins with a signature that must be accepted, so that a
 * refusal further down can be put down to the input that was changed.
 */
#include "access/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "base/util.h"
#include "support/test_keys.h"

namespace {

const std::string data = "signed bytes";

// Gives the shortest form, without leading zero bytes; the number zero becomes an empty string.
std::string bn_bytes(const BIGNUM* number) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The DER signature with s replaced by n - s (the other valid "high" form).
std::string with_negated_s(const std::string& der) {
  // Decoding moves this pointer forward, so it is a separate variable and not der's own data
  // pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to the signature and must not be freed here.
  ECDSA_SIG_get0(signature, &r, &s);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* high = BN_new();
  BN_sub(high, order, s);
  // The signature takes over both numbers and frees its old ones. That is why r is duplicated,
  // high is not freed below, and s may not be used after this line.
  ECDSA_SIG_set0(signature, BN_dup(r), high);
  unsigned char* out = nullptr;
  // With a null pointer the call allocates the buffer itself, so it has to be given back with
  // OPENSSL_free.
  int length = i2d_ECDSA_SIG(signature, &out);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  ECDSA_SIG_free(signature);
  BN_free(order);
  return result;
}

// DER integers are signed, so a first byte of 0x80 or more needs a zero in front: the byte 80
// becomes 02 02 00 80. Zero, passed as an empty string, becomes 02 01 00. The length is written as
// one byte, which holds only up to 127.
std::string der_integer(std::string bytes) {
  if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
}

// Two integers of 33 bytes with their headers make 70 bytes, so the one-byte length is enough for
// P-256.
std::string der_signature(const std::string& r, const std::string& s) {
  std::string body = der_integer(r) + der_integer(s);
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

// Stands in for s in the "s = n" case: s must lie below the order, so the order itself is the
// smallest value too large.
const std::string p256_order_bytes = [] {
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  std::string bytes = bn_bytes(order);
  BN_free(order);
  return bytes;
}();

}  // namespace

TEST(Es256Test, SignatureFormsAndKeys) {
  TestKey key = TestKey::p256();
  TestKey other = TestKey::p256();
  const std::string good = key.sign(data);
  ASSERT_EQ(good[0], 0x30);
  // Drops the tag and the length byte, so that a case can put a length one too small in front of
  // the same content.
  const std::string r_and_s = good.substr(2);
  const std::string padded_r = der_signature("\x00\x01" + std::string(30, 'x'), "\x01");  // superfluous zero

  // The high s case is accepted because s and n - s both satisfy the ECDSA equation. The 33-byte x
  // is the same number as the valid one and is refused only for its length.
  struct Case {
    const char* name;
    std::string x, y, data, signature;
    bool accepted;
  } cases[] = {
      {"valid", key.x(), key.y(), data, good, true},
      {"high s", key.x(), key.y(), data, with_negated_s(good), true},
      {"tampered data", key.x(), key.y(), data + "!", good, false},
      {"wrong key", other.x(), other.y(), data, good, false},
      {"trailing byte", key.x(), key.y(), data, good + std::string(1, '\0'), false},
      {"length covers too little", key.x(), key.y(), data, "\x30" + std::string(1, good[1] - 1) + r_and_s,
       false},
      {"non-minimal integer", key.x(), key.y(), data, padded_r, false},
      {"r = 0", key.x(), key.y(), data, der_signature(std::string(1, '\0'), "\x01"), false},
      {"s = n", key.x(), key.y(), data, der_signature("\x01", p256_order_bytes), false},
      {"empty signature", key.x(), key.y(), data, "", false},
      {"33-byte x", std::string(1, '\0') + key.x(), key.y(), data, good, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_es256(c.x, c.y, c.data, c.signature), c.accepted) << c.name;
  }
}

// About one key in 256 has an x that starts with a zero byte, so the loop makes some 256 keys on
// average before it ends.
TEST(Es256Test, ShortCoordinateIsPaddedAndBadPointsAreRefused) {
  // A key whose x starts with a zero byte, so that its 31-byte form is valid.
  TestKey key = TestKey::p256();
  while (key.x()[0] != '\0') key = TestKey::p256();
  const std::string signature = key.sign("");
  EXPECT_TRUE(verify_es256(key.x().substr(1), key.y(), "", signature));  // empty data hashes too
  EXPECT_TRUE(p256_key_from_xy(key.x().substr(1), key.y()).has_value());
  EXPECT_FALSE(p256_key_from_xy(std::string(1, '\0') + key.x(), key.y()).has_value());

  BIGNUM* prime = nullptr;
  // The field prime: a coordinate must be smaller, so x equal to it is refused and not reduced to
  // 0.
  BN_hex2bn(&prime, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_FALSE(p256_key_from_xy(bn_bytes(prime), key.y()).has_value());
  BN_free(prime);
  EXPECT_FALSE(p256_key_from_xy(std::string(32, '\0'), std::string(32, '\0')).has_value());
  std::string off_curve = key.y();
  // For a given x only y and its negative lie on the curve, so changing the lowest bit of y leaves
  // the curve.
  off_curve[31] ^= 1;
  EXPECT_FALSE(p256_key_from_xy(key.x(), off_curve).has_value());
}

TEST(Rs256Test, KeyLimitsAndSignatureForms) {
  TestKey key = TestKey::rsa(2048);
  TestKey small_exponent = TestKey::rsa(1024, 3);
  TestKey other = TestKey::rsa(2048);
  const std::string good = key.sign(data);

  // With e = 1 the signature is the padded block itself: anyone could forge it.
  const std::string digest_info(
      "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // Fills exactly the 256 bytes of the modulus: 2 + 202 bytes of ff + 1 + 19 + 32 for the hash.
  // The lengths are given explicitly because a zero byte would otherwise end the text early.
  const std::string block = std::string("\x00\x01", 2) + std::string(256 - 3 - 51, '\xff') +
                            std::string(1, '\0') + digest_info + sha256_bytes(data);
  // The bytes 02 00 00 00 01 are 2 * 2^32 + 1. The number is odd, so it is refused for its size
  // and not for being even like e = 2.
  std::string two_pow_33_plus_1("\x02\x00\x00\x00\x01", 5);

  // The 62-byte limit is the smallest block PKCS#1 v1.5 allows for SHA-256: 19 + 32 bytes of hash
  // data plus 11 of padding. The signature equal to n has the right length but is not below the
  // modulus.
  struct Case {
    const char* name;
    std::string n, e, signature;
    bool accepted;
  } cases[] = {
      {"valid", key.n(), key.e(), good, true},
      {"e = 3", small_exponent.n(), small_exponent.e(), small_exponent.sign(data), true},
      {"leading zeros in the numbers", std::string(2, '\0') + key.n(), std::string(1, '\0') + key.e(), good,
       true},
      {"wrong key", other.n(), other.e(), good, false},
      {"tampered signature", key.n(), key.e(), good.substr(0, 255) + static_cast<char>(good[255] ^ 1), false},
      {"e = 1 forgery", key.n(), "\x01", block, false},
      {"e = 2", key.n(), "\x02", good, false},
      {"e = 2^33 + 1", key.n(), two_pow_33_plus_1, good, false},
      {"even modulus", key.n().substr(0, 255) + static_cast<char>(key.n()[255] & 0xfe), key.e(), good, false},
      {"signature one byte short", key.n(), key.e(), good.substr(1), false},
      {"signature not below n", key.n(), key.e(), key.n(), false},
      {"modulus under 62 bytes", std::string(61, '\x7f'), "\x03", std::string(61, '\x01'), false},
      {"empty modulus", "", key.e(), good, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_rs256(c.n, c.e, data, c.signature), c.accepted) << c.name;
  }
}

// OpenSSL's key generator never makes a 4,097-bit modulus, so the keys for
// the size limit are built from primes and signed with PKCS#1 v1.5 by hand.
namespace {
struct HandMadeRsa {
  std::string n, e, signature;
};

// Computes n = p * q and the private exponent d, then signs the padded block. p and q stay with
// the caller; p1 and q1 are copies because the subtraction changes them in place.
HandMadeRsa hand_made_rsa(const BIGNUM* p, const BIGNUM* q, std::string_view message) {
  BN_CTX* context = BN_CTX_new();
  BIGNUM *n = BN_new(), *e = BN_new(), *d = BN_new(), *phi = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q);
  BIGNUM *block = BN_new(), *signature = BN_new();
  BN_mul(n, p, q, context);
  BN_set_word(e, 65537);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, context);
  BN_mod_inverse(d, e, phi, context);
  const size_t k = static_cast<size_t>(BN_num_bytes(n));
  const std::string digest_info(
      "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // The run of ff bytes grows with the modulus: 458 for k = 512 and 459 for k = 513. The leading
  // zero byte keeps the block below n, as the power below needs.
  const std::string encoded = std::string("\x00\x01", 2) + std::string(k - 3 - 51, '\xff') +
                              std::string(1, '\0') + digest_info + sha256_bytes(message);
  BN_bin2bn(reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(k), block);
  BN_mod_exp(signature, block, d, n, context);
  std::string signature_bytes(k, '\0');
  // Keeps leading zeros, so the signature is always k bytes long. bn_bytes() would drop them, and
  // a signature shorter than the modulus is refused.
  BN_bn2binpad(signature, reinterpret_cast<unsigned char*>(signature_bytes.data()), static_cast<int>(k));
  HandMadeRsa result{bn_bytes(n), bn_bytes(e), signature_bytes};
  for (BIGNUM* number : {n, e, d, phi, p1, q1, block, signature}) BN_free(number);
  BN_CTX_free(context);
  return result;
}

}  // namespace

TEST(Rs256Test, ModulusOfMoreThan4096BitsIsRefusedEvenWhenValid) {
  // Primes with their top two bits set: 2048 x 2048 bits make a 4,096-bit
  // modulus, 2049 x 2048 bits a 4,097-bit one.
  BIGNUM *p = BN_new(), *q = BN_new(), *r = BN_new();
  ASSERT_TRUE(BN_generate_prime_ex(p, 2048, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(BN_generate_prime_ex(q, 2048, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(BN_generate_prime_ex(r, 2049, 0, nullptr, nullptr, nullptr));
  HandMadeRsa largest = hand_made_rsa(p, q, data);
  HandMadeRsa too_large = hand_made_rsa(r, q, data);
  // 4,096 bits fill 512 bytes; one bit more takes a 513th byte.
  ASSERT_EQ(largest.n.size(), 512u);
  ASSERT_EQ(too_large.n.size(), 513u);
  // Accepting this one shows that the signing by hand is right, so the refusal on the next line
  // comes from the size of the modulus.
  EXPECT_TRUE(verify_rs256(largest.n, largest.e, data, largest.signature));
  EXPECT_FALSE(verify_rs256(too_large.n, too_large.e, data, too_large.signature));
  for (BIGNUM* number : {p, q, r}) BN_free(number);
}
