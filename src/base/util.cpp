/*
 * Turns raw bytes, outside text and JSON into checked values and back, with no state beyond a few
 * function-local statics. Hashes and random bytes travel as raw strings, which the hex and base64
 * functions turn into text. Form values, file tails and labels share one UTF-8 scanner, which
 * decides where a character ends and how many bad bytes count as one fault. JSON text, from files
 * or elsewhere, goes through one depth-limited reader, and the member getters then answer a
 * missing or wrongly typed member with a neutral value. Malformed input gives an empty result or a
 * failed Result; the explicit throws are for a failing random generator or crypto library.
 */
#include "base/util.h"

#include <locale.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "os/disk.h"
#include "os/file.h"
#include "os/random.h"

// --- random values and hashes ---

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  // A failed fill throws instead of returning, so a caller can never take the zero-filled string
  // for random bytes.
  if (auto filled = fill_random(bytes.data(), count); !filled) {
    throw std::runtime_error("system random generator " + filled.error());
  }
  return bytes;
}

// Only 32 bits: among some 77,000 ids a repeat is as likely as not, so a caller that needs
// uniqueness has to check for it.
std::string random_id() { return hex_encode(random_bytes(4)); }

// The 32 bytes become 43 characters: ten groups of three give 40 digits and the last two bytes
// give 3.
std::string random_token() { return base64url_encode(random_bytes(32)); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The loop variable is unsigned because a plain char may be negative, and then byte >> 4 would
  // index before the table. 0xaf gives 10 and 15, so "af".
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_bytes(bytes)); }

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length)) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The size test comes first and also keeps b[i] in range. After it there is no early exit:
// differing bits pile up in one byte, so the time taken depends on the length and not on where the
// first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Owns the OpenSSL context, and being defined here keeps OpenSSL types out of the header. The
// context may be null after construction, which the hasher's constructor checks; EVP_MD_CTX_free
// accepts null.
struct Sha256Hasher::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // When this throws, state_ is already built and is destroyed with its context, so nothing leaks.
  if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defaulted here and not in the header, because unique_ptr can delete State only where the type is
// complete.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

// Finalising ends the context's digest, and nothing here starts it again; hence one call per
// hasher and no update after it.
std::string Sha256Hasher::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// --- encodings and labels ---

namespace {

// The two alphabets differ only in their last two characters. base64_digit relies on that: it
// computes the first 62 values from the ASCII ranges and looks up just positions 62 and 63.
constexpr char base64url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Groups of three bytes as four digits; the last group is cut short (no padding).
std::string base64_digits(std::string_view bytes, const char* alphabet) {
  std::string text;
  // Rounds up to the exact digit count: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 = 3, 3 bytes
  // give 14 / 3 = 4.
  text.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(alphabet[(group >> shift) & 63]);
  }
  // One leftover byte needs two digits (8 of 12 bits used) and two need three (16 of 18). The
  // missing bytes count as zero, so the unused low bits are zero, as decode_base64_digits demands.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t group = at(i) << 16;
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t group = (at(i) << 16) | (at(i + 1) << 8);
    text.push_back(alphabet[(group >> 18) & 63]);
    text.push_back(alphabet[(group >> 12) & 63]);
    text.push_back(alphabet[(group >> 6) & 63]);
  }
  return text;
}

// Digits without padding; unused low bits of the last digit must be zero.
Result<std::string> decode_base64_digits(std::string_view text, const char* alphabet) {
  // A single digit left over carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return fail("bad base64");
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int digit = base64_digit(c, alphabet);
    if (digit < 0) return fail("bad base64");
    // Old bits run off the top of the 32-bit word harmlessly, since only the lowest bit_count bits
    // are still wanted.
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xff));
    }
  }
  // Leaves one accepted spelling per byte string. "QQ" is 16 and 16: the top 8 of 12 bits give 65,
  // "A", and the low 4 are zero. "QR" would give the same byte but leaves a 1 there, so it is
  // refused.
  if ((bits & ((1u << bit_count) - 1)) != 0) return fail("bad base64");
  return bytes;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_label_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '-';
}

// Length of the valid UTF-8 sequence at the start of text, or 0 with
// `skip` set to the length of its longest valid prefix (at least 1).
size_t utf8_sequence_length(std::string_view text, size_t& skip) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  skip = 1;
  if (lead < 0x80) return 1;
  size_t length;
  // The range allowed for the second byte. Some lead bytes narrow it: E0 and F0 to refuse overlong
  // forms, ED to refuse surrogates (U+D800 to U+DFFF), F4 to stay at or below U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. A stray
  // continuation byte falls through to the last branch.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return 0;
    unsigned char c = byte(i);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xbf;
    if (c < lo || c > hi) return 0;
    // Moves on only after byte i proved valid, so at a failure skip covers the good prefix and not
    // the offending byte.
    skip = i + 1;
  }
  return length;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return base64_digits(bytes, base64url_alphabet); }

Result<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode_base64_digits(text, base64url_alphabet);
}

std::string base64_encode(std::string_view bytes) {
  std::string text = base64_digits(bytes, base64_alphabet);
  // Two digits in the last group get "==", three get "=". The outer % 4 turns the 4 that a full
  // group would give into 0.
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  // With whole groups required and at most two "=" removed, 0, 2 or 3 digits remain in the last
  // group. A third "=" stays in the text and fails as a bad digit.
  if (text.size() % 4 != 0) return fail("bad base64");
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_base64_digits(text.substr(0, text.size() - padding), base64_alphabet);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Valid bytes are copied in runs: logs and files are mostly valid text.
  size_t run = 0;
  // run counts the valid bytes at the front of bytes that are not yet copied. At a fault the run,
  // one U+FFFD and the skip move everything forward, and run starts again at 0.
  while (run < bytes.size()) {
    if (static_cast<unsigned char>(bytes[run]) < 0x80) {
      ++run;
      continue;
    }
    size_t skip;
    size_t length = utf8_sequence_length(bytes.substr(run), skip);
    if (length > 0) {
      run += length;
      continue;
    }
    text.append(bytes.substr(0, run));
    text.append("\xef\xbf\xbd");
    bytes.remove_prefix(run + skip);
    run = 0;
  }
  text.append(bytes.substr(0, run));
  return text;
}

// The result is a view into the caller's text and must not outlive it. Text made only of white
// space gives an empty view.
std::string_view trim_white(std::string_view text, std::string_view white) {
  size_t first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(white);
  return text.substr(first, last - first + 1);
}

// Works on ASCII letters whatever the locale; bytes of multi-byte characters lie outside A to Z
// and pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string utf8_prefix(std::string_view text, size_t characters) {
  size_t end = 0, seen = 0;
  for (; end < text.size(); ++end) {
    // Continuation bytes have the form 10xxxxxx; every other byte starts a character. The loop
    // stops at the start of character number characters + 1, so a character is never cut: "aéb"
    // with 2 stops at offset 3, after both bytes of "é".
    bool starts_character = (static_cast<unsigned char>(text[end]) & 0xc0) != 0x80;
    if (starts_character && seen++ == characters) break;
  }
  return std::string(text.substr(0, end));
}

namespace {
constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(std::string_view bytes) {
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    // Fewer than 5 bits are pending between bytes, so at most 12 matter and older ones may run off
    // the top of buffer.
    while (bits >= 5) {
      text.push_back(base32_alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. The byte 0x66 (01100110) gives 01100, "M",
  // then 110 padded to 11000, "Y".
  if (bits > 0) text.push_back(base32_alphabet[(buffer << (5 - bits)) & 31]);
  return text;
}

// Skipping unknown characters lets keys typed with spaces, dashes or "=" padding decode as if
// written without them.
std::string base32_decode_lenient(std::string_view text) {
  std::string bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a';
    else if (c >= '2' && c <= '7') value = c - '2' + 26;
    if (value < 0) continue;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bytes.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return bytes;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // A '%' without two hex digits after it is kept as it stands, so "100%" survives unchanged.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is repaired only after all escapes are undone, because one character may arrive as
  // several of them: "%C3%A9" is a single "é".
  return utf8_lossy(bytes);
}

// Names are compared after decoding and the first match wins. A piece without "=" is passed over,
// and a missing name and an empty value both give "".
std::string form_value(std::string_view body, std::string_view name) {
  size_t start = 0;
  // The <= admits a last, empty piece; start then becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos && form_decode(piece.substr(0, equals)) == name) {
      return form_decode(piece.substr(equals + 1));
    }
    start = end + 1;
  }
  return "";
}

// Walks whole characters, so one listed in extra is matched by its full byte sequence. Invalid
// bytes are dropped without a replacement. max_chars counts the characters kept, not those read,
// and fallback is returned uncleaned when none is kept.
std::string sanitize_label(std::string_view text, std::string_view extra, size_t max_chars,
                           std::string_view fallback) {
  std::string kept;
  size_t kept_count = 0;
  std::string_view rest = text;
  while (!rest.empty() && kept_count < max_chars) {
    size_t skip;
    size_t length = utf8_sequence_length(rest, skip);
    std::string_view character = rest.substr(0, length > 0 ? length : skip);
    bool keep =
        length > 0 && ((length == 1 && is_ascii_label_char(static_cast<unsigned char>(character[0]))) ||
                       extra.find(character) != std::string_view::npos);
    if (keep) {
      kept.append(character);
      ++kept_count;
    }
    rest.remove_prefix(character.size());
  }
  return kept_count > 0 ? kept : std::string(fallback);
}

// Sixteen lower-case hex digits and nothing else, so an accepted id holds no slash, dot or
// upper-case letter.
bool is_job_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// --- JSON ---

std::string json_compact(const Json& value) {
  // The replace handler matters: with the library's default, invalid UTF-8 in a string makes dump
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// value_text is inserted unchecked, so it must already be valid JSON. With members "a" and "c",
// key "b" goes in before "c"; with key "c" the new value is written in its place and the old one
// is skipped.
std::string json_compact_with_member(const Json& object, std::string_view key, std::string_view value_text) {
  std::string text = "{";
  auto add = [&](std::string_view name, std::string_view value) {
    if (text.size() > 1) text += ',';
    text += json_compact(Json(std::string(name)));
    text += ':';
    text += value;
  };
  bool added = false;
  for (const auto& [name, value] : object.items()) {
    // Members go in the order of their names' bytes, as the object keeps them.
    if (!added && key <= std::string_view(name)) {
      add(key, value_text);
      added = true;
    }
    if (name != key) add(name, json_compact(value));
  }
  // Reached with nothing added when key sorts after every name or the object is empty.
  if (!added) add(key, value_text);
  return text + "}";
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value like the library's own parser, but keeps the description
// and byte position of any fault, a number too large for a double included
// (which the throwing parser reports without a position), and stops at the
// first array or object nested too deep. The reader itself keeps its open
// levels on a stack of its own, so it never recurses.
class BoundedJsonReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off the base class's own exceptions, so faults come back as a false result
  // from sax_parse.
  explicit BoundedJsonReader(Json& value) : json_sax_dom_parser(value, false) {}

  bool start_object(size_t length) { return enter() && json_sax_dom_parser::start_object(length); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(size_t length) { return enter() && json_sax_dom_parser::start_array(length); }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool parse_error(size_t position, const std::string&, const std::exception& error) {
    position_ = position;
    // what() reads "[json.exception.<kind>] parse error at line L, column C: <fault>";
    // keep only the fault, since the caller adds its own position.
    std::string_view text = error.what();
    if (size_t bracket = text.find("] "); text.starts_with('[') && bracket != text.npos) {
      text.remove_prefix(bracket + 2);
    }
    if (text.starts_with("parse error")) {
      if (size_t colon = text.find(": "); colon != text.npos) text.remove_prefix(colon + 2);
    }
    // Copies the text, because the view points into the exception's message. A fault without the
    // "parse error" prefix, such as a number overflow, loses only its bracketed tag.
    fault_ = text;
    return false;
  }
  bool too_deep() const { return too_deep_; }
  // How many bytes the reader had read at the fault, the faulty one included.
  size_t fault_position() const { return position_; }
  const std::string& fault() const { return fault_; }

 private:
  // Runs before the base class adds the level. 128 open levels pass; the 129th returns false,
  // which ends the parse without a call to parse_error.
  bool enter() {
    if (++depth_ <= json_max_depth) return true;
    too_deep_ = true;
    return false;
  }

  size_t depth_ = 0;
  bool too_deep_ = false;
  size_t position_ = 0;
  std::string fault_;
};

// The offset of the first '[' or '{' that opens level json_max_depth + 1.
// The text up to there is well-formed (the reader got that far), so brackets
// inside strings are the only ones to skip.
size_t offset_of_first_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Jumps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > json_max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

std::string at_line_and_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
  Json value;
  BoundedJsonReader reader(value);
  if (Json::sax_parse(text, &reader)) return value;
  // Checked before the fault, which is empty when depth stopped the parse.
  if (reader.too_deep()) {
    return fail("nesting deeper than " + std::to_string(json_max_depth) + " levels" +
                at_line_and_column(text, offset_of_first_too_deep(text)));
  }
  // The reader counts bytes read, the faulty one included, so the offset is one less; the test for
  // 0 keeps the unsigned value from wrapping.
  size_t position = reader.fault_position() == 0 ? 0 : reader.fault_position() - 1;
  return fail(reader.fault() + at_line_and_column(text, position));
}

namespace {
std::optional<Json> json_of_file_text(const std::optional<std::string>& text) {
  // The library would silently skip a UTF-8 byte order mark; here a file that starts with one
  // counts as not JSON.
  if (!text || text->starts_with("\xef\xbb\xbf")) return std::nullopt;
  auto value = parse_json_text(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}
}  // namespace

std::optional<Json> read_json_file(const fs::path& path) { return json_of_file_text(read_file(path)); }

std::optional<Json> read_regular_json_file(const fs::path& path) {
  return json_of_file_text(read_regular_file(path));
}

std::string context_error(std::string_view context, int error_number) {
  return std::string(context) + ": " + std::strerror(error_number);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  // The temporary lies beside the target, so the rename stays within one folder and replaces the
  // target in one step: readers see the old content or the new, never half. If the write fails,
  // the target is untouched.
  fs::path temporary = path;
  temporary += ".tmp";
  VELMOR_TRY(write_file_synced(temporary, bytes, mode));
  std::error_code error;
  // A lasting failure blocks the caller for about a second (20 waits of 50 ms) before the last
  // error is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::rename(temporary, path, error);
    if (!error) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(path.string() + ": " + error.message());
}

Status write_json_atomic(const fs::path& path, const Json& value) {
  return write_file_atomic(path, json_pretty(value));
}

namespace {
// The pointer leads into value, so it is good only while value lives unchanged. The getters below
// build on it and test the type themselves.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
}  // namespace

// No conversion takes place: a number under the key gives "", just as a missing key does.
std::string json_str(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

double json_number(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_number() ? m->get<double>() : 0;
}

int64_t json_i64(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m) return 0;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  // Must come before the integer test, which the library answers with true for unsigned numbers
  // too; a value above the int64 maximum would then wrap to a negative one.
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(max) ? max : static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    double d = std::trunc(m->get<double>());
    if (std::isnan(d)) return 0;
    // Converting a double that does not fit is undefined, so both ends are clamped first. As a
    // double this constant rounds to 2^63, the first value that no longer fits. 1e30 gives the
    // maximum, and -2.9 was already cut to -2.
    if (d >= 9223372036854775807.0) return max;
    if (d <= -9223372036854775808.0) return min;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Returns a reference into value, or to one shared empty array, so a loop needs no check. The
// value must outlive the reference; do not pass a temporary and keep the result.
const Json::array_t& json_array(const Json& value, std::string_view key) {
  static const Json::array_t empty;
  const Json* m = member(value, key);
  return m && m->is_array() ? m->get_ref<const Json::array_t&>() : empty;
}

const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null;
  const Json* m = member(value, key);
  return m ? *m : null;
}

// A missing or non-numeric "exp" gives 0, the same as a real 0, which as Unix time lies long in
// the past.
double claim_exp(const Json& value) {
  const Json* m = member(value, "exp");
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// --- files and volumes ---

DiskSpace disk_space(const fs::path& path) {
  auto space = volume_space(path);
  if (!space) return {};
  return {space->total, space->available};
}

std::optional<std::string> read_tail(const fs::path& path, uint64_t max_bytes) {
  auto bytes = read_regular_file_tail(path, max_bytes);
  if (!bytes) return std::nullopt;
  // The cut may fall inside a character; each continuation byte left at the front then becomes its
  // own U+FFFD, so the text can be longer than max_bytes.
  return utf8_lossy(*bytes);
}

// The lock lasts as long as the returned object, so the caller must keep it in a variable. The
// mutex is not recursive: a thread that holds it must not call this again.
std::unique_lock<std::mutex> lock_auth_setup() {
  static std::mutex auth_setup_lock;
  return std::unique_lock<std::mutex>(auth_setup_lock);
}

// --- time ---

double now_secs() {
  std::chrono::duration<double> since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return since_epoch.count() < 0 ? 0.0 : since_epoch.count();
}

std::string format_local_time(double unix_seconds, const char* pattern) {
  // NaN becomes 0, and values near the ends of the 64-bit range are clamped, because casting a
  // double that does not fit is undefined.
  double whole = std::isnan(unix_seconds) ? 0.0 : std::trunc(unix_seconds);
  time_t seconds;
  if (whole >= 9.2e18) {
    seconds = std::numeric_limits<time_t>::max();
  } else if (whole <= -9.2e18) {
    seconds = std::numeric_limits<time_t>::min();
  } else {
    seconds = static_cast<time_t>(whole);
  }
  tm local{};
  if (!localtime_r(&seconds, &local)) return "";
  // Created once on first use and kept for the life of the process, so names of days and months
  // ignore the process locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char buffer[256];
  // strftime_l gives 0 when the result does not fit in the buffer, so an overlong one comes back
  // as "".
  size_t length = strftime_l(buffer, sizeof buffer, pattern, &local, c_locale);
  return std::string(buffer, length);
}

namespace {
// Two digits or four, as written by "%Y-%m-%d %H:%M:%S"; -1 when not digits.
int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}
}  // namespace

std::optional<int64_t> parse_local_time(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int year = digits_value(text.substr(0, 4)), month = digits_value(text.substr(5, 2)),
      day = digits_value(text.substr(8, 2)), hour = digits_value(text.substr(11, 2)),
      minute = digits_value(text.substr(14, 2)), second = digits_value(text.substr(17, 2));
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Field widths alone would admit 2023-02-29 or month 13; date.ok() refuses both. A leap second,
  // 60, is refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // mktime settles a time it is given with a daylight-saving guess; trying
  // both guesses and keeping those that read back as the same wall-clock
  // time finds every instant that has this local time.
  std::optional<int64_t> earliest;
  for (int daylight : {0, 1}) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = daylight;
    time_t instant = mktime(&fields);
    tm back{};
    if (!localtime_r(&instant, &back)) continue;
    // In a spring gap both guesses read back shifted and are dropped, so nothing is returned. An
    // mktime failure (-1) is dropped too, unless -1 truly is the time asked for.
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second) {
      continue;
    }
    // In the repeated autumn hour both guesses pass, one hour apart in usual zones; taking the
    // smaller makes the order of the guesses irrelevant.
    if (!earliest || instant < *earliest) earliest = static_cast<int64_t>(instant);
  }
  return earliest;
}

std::string upper_first_character(std::string_view utf8) {
  // Repaired first, so that U8_NEXT meets valid UTF-8 and end lands just after the first
  // character.
  std::string text = utf8_lossy(utf8);
  if (text.empty()) return text;
  int32_t end = 0;
  UChar32 first;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), end, static_cast<int32_t>(text.size()), first);
  if (first < 0) return text;
  // One code point takes at most two UTF-16 units. The upper-case buffer is larger because the
  // mapping may yield several characters.
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, first);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t upper_length = u_strToUpper(upper, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) return text;
  char bytes[32];
  int32_t byte_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(bytes, sizeof bytes, &byte_length, upper, upper_length, &status);
  if (U_FAILURE(status)) return text;
  // end counts the bytes of the original character, which may differ from byte_length. For "élan"
  // end is 2, so "É" is followed by "lan".
  return std::string(bytes, static_cast<size_t>(byte_length)) + text.substr(static_cast<size_t>(end));
}
