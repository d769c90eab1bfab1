// Small shared functions every module uses: random values, hashes and
// encodings, form decoding, label cleaning, JSON state files and members,
// volume space, file tails and the time helpers. All are stateless (the auth
// set-up lock aside) and safe to call from any thread.
#pragma once
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "os/file.h"

using Json = nlohmann::json;
namespace fs = std::filesystem;

// --- random values and hashes ---
// Bytes from the kernel's cryptographic generator; throws std::runtime_error
// "system random generator ..." only when the kernel refuses.
std::string random_bytes(size_t count);
std::string random_id();  // 8 lowercase hex characters
std::string random_token();  // 32 random bytes, base64url without padding
std::string hex_encode(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);  // 32 raw bytes
std::string sha256_hex(std::string_view bytes);    // 64 lowercase hex characters
std::string hmac_sha1(std::string_view key, std::string_view data);  // 20 raw bytes
// Equal lengths and equal bytes, every byte read before deciding.
bool constant_time_equal(std::string_view a, std::string_view b);
// SHA-256 of bytes fed in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // once, after the last piece

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- encodings and labels ---
std::string base64url_encode(std::string_view bytes);  // no padding
Result<std::string> base64url_decode(std::string_view text);  // error "bad base64"
// Standard base64 with '+' and '/', padded with '=' to whole groups of four.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);  // padding required; error "bad base64"
// RFC 4648 Base32, upper case, no padding.
std::string base32_encode(std::string_view bytes);
// Letters in either case; every character outside the alphabet is skipped
// and leftover bits are dropped, so this never fails.
std::string base32_decode_lenient(std::string_view text);
std::string form_decode(std::string_view text);
std::string form_value(std::string_view body, std::string_view name);
std::string sanitize_label(std::string_view text, std::string_view extra, size_t max_chars,
                           std::string_view fallback);
bool is_job_id(std::string_view text);
// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string ascii_lower(std::string_view text);
// The text without the given white space at either end; by default space,
// tab, CR, LF, form feed and vertical tab.
std::string_view trim_white(std::string_view text, std::string_view white = " \t\r\n\f\v");
// The text with its first character upper-cased by the full Unicode mapping
// (one character may become several: "ß" gives "SS"); the rest unchanged.
std::string upper_first_character(std::string_view utf8);
// The first `characters` characters of UTF-8 text (all of it when shorter).
std::string utf8_prefix(std::string_view text, size_t characters);

// The whole text as a decimal number of type T, by std::from_chars: digits
// only (a leading '-' for a signed T), no sign '+', no spaces; none when
// anything else is there, the text is empty or the number does not fit.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- JSON ---
// Deepest nesting of arrays and objects accepted from outside: copying or
// printing a value recurses once per level, so a deeper one could use up a
// thread's stack.
inline constexpr size_t json_max_depth = 128;
// Text from outside (request bodies, tokens, answers of other servers) as one
// JSON value. Nesting deeper than json_max_depth is refused; the error is the
// parser's fault followed by " at line L column C" (both counted from 1, in bytes).
Result<Json> parse_json_text(std::string_view text);
// Compact text with sorted keys; invalid UTF-8 replaced.
std::string json_compact(const Json& value);
// What json_compact gives for the object with the member `key` set to the
// value whose compact text is `value_text` (replacing a member of that name),
// without building that value: a large, ready-made part is spliced in.
std::string json_compact_with_member(const Json& object, std::string_view key, std::string_view value_text);
// Two-blank pretty print, as state files are written.
std::string json_pretty(const Json& value);
// The whole file as one JSON value (parsed by parse_json_text); none when
// unreadable or not exactly one value.
std::optional<Json> read_json_file(const fs::path& path);
// The same for a file of a folder that Blender or others write into (a job
// folder): only a regular file, never through a link in the last part of the
// path, never a FIFO or device.
std::optional<Json> read_regular_json_file(const fs::path& path);
// Writes <path>.tmp, syncs it and renames it over <path> (20 tries, 50 ms apart).
Status write_json_atomic(const fs::path& path, const Json& value);
// Writes bytes the same way as write_json_atomic, with the given file mode.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);
std::string json_str(const Json& value, std::string_view key);
int64_t json_i64(const Json& value, std::string_view key);
// The number under the key; 0 when the key is missing or not a number.
double json_number(const Json& value, std::string_view key);
const Json::array_t& json_array(const Json& value, std::string_view key);
// The member under the key; null when the key is missing or value is no object.
const Json& member_or_null(const Json& value, std::string_view key);
double claim_exp(const Json& value);

// --- files and volumes ---
struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // available to this user
};
DiskSpace disk_space(const fs::path& path);  // (0, 0) when the query fails
// The last max_bytes of a regular file as text (invalid UTF-8 replaced); never
// through a link in the last part of the path, never a FIFO or device.
std::optional<std::string> read_tail(const fs::path& path, uint64_t max_bytes);
// "{}: {}" of a context (such as a file name) and the system's message for errno.
std::string context_error(std::string_view context, int error_number);

// Serialises the dashboard's first-time sign-in set-up requests.
std::unique_lock<std::mutex> lock_auth_setup();

// --- time ---
double now_secs();  // Unix seconds with fraction; 0 before 1970
// Local time by a strftime pattern, in the C locale's names; "" out of range.
std::string format_local_time(double unix_seconds, const char* pattern);
// "YYYY-MM-DD HH:MM:SS" read as local time, under the zone's rules for that
// date: none when it is not a valid date and time, or when that local time
// does not exist (clocks went forward over it); a local time that occurs
// twice (clocks went back) gives the earlier instant. Whole Unix seconds.
std::optional<int64_t> parse_local_time(std::string_view text);
