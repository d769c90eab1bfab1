// Signature checks on public keys given as raw numbers (unsigned big-endian
// bytes, leading zeros allowed): ECDSA P-256 and RSASSA-PKCS1-v1_5, both with
// SHA-256, on OpenSSL 3. Every problem answers false; nothing is logged.
// Stateless and safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// A P-256 public key as its affine coordinates, each exactly 32 bytes.
struct P256Point {
  std::string x;
  std::string y;
};

// The point (x, y), each coordinate at most 32 bytes, when it lies on P-256.
std::optional<P256Point> p256_key_from_xy(std::string_view x, std::string_view y);

// ECDSA over SHA-256(data); the signature is the strict DER SEQUENCE of r and s.
bool verify_es256(std::string_view x, std::string_view y, std::string_view data, std::string_view signature);

// RSASSA-PKCS1-v1_5 with SHA-256. The key is refused unless n is odd and has
// at most 4,096 bits and e is odd with 3 <= e < 2^33 and e < n.
bool verify_rs256(std::string_view n, std::string_view e, std::string_view data, std::string_view signature);

// Sets OpenSSL up for the life of the process, before anything else uses it,
// and keeps it from tearing itself down at exit: detached threads (connections,
// the monitor, the scheduler) may still be using it, or be ending, while the
// process exits. Call once at the start of main.
void init_crypto_library();
