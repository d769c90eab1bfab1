// Only what registration and sign-in need is read from the authenticator's
// bytes: attestation statements are not verified (the options ask for
// "none"), so the attestation object only has to yield its authData.
#include "access/webauthn_data.h"

#include <cbor.h>

#include <limits>
#include <memory>
#include <optional>

#include "access/crypto.h"

namespace {

constexpr size_t max_cbor_depth = 256;
constexpr size_t auth_data_header_bytes = 37;  // RP id hash, flags, sign count
constexpr size_t credential_id_offset = 55;    // after the AAGUID and the id length

// Dropping the root's reference also releases the children it holds, so pointers taken from inside
// an item die with its CborPtr. cbor_decref wants the address of a pointer, and the by-value
// parameter supplies one.
struct CborDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDeleter>;

// The argument of an item head; none for the reserved values 28 to 30 or
// bytes missing. `indefinite` is set for the value 31.
std::optional<uint64_t> head_argument(std::string_view& input, unsigned info, bool& indefinite) {
  // Expects the initial byte to be consumed already. Values below 24 are the argument itself. For
  // 24 to 27 the argument follows in 1, 2, 4 or 8 big-endian bytes: info 25 with bytes 01 00 reads
  // two bytes and gives 256.
  indefinite = info == 31;
  if (info < 24 || indefinite) return info < 24 ? info : 0;
  if (info > 27) return std::nullopt;
  const size_t length = size_t{1} << (info - 24);
  if (input.size() < length) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(input[i]);
  input.remove_prefix(length);
  return value;
}

// Steps over one well-formed item nesting at most max_cbor_depth levels.
// libcbor sizes an array or map by its declared count before reading it, so
// a few bytes could ask for gigabytes: a count that the remaining bytes
// cannot hold is refused here first.
bool skip_cbor_item(std::string_view& input, size_t depth) {
  // Recursion is bounded by this test, so deeply nested input cannot exhaust the stack here. On
  // failure the input may be partly consumed, and callers must drop it.
  if (depth > max_cbor_depth || input.empty()) return false;
  const auto initial = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const unsigned major = initial >> 5;
  bool indefinite = false;
  auto argument = head_argument(input, initial & 31, indefinite);
  if (!argument) return false;
  // Consumes the 0xff that ends an indefinite item, and leaves the input untouched when the next
  // byte is something else.
  auto at_break = [&] {
    if (input.empty() || static_cast<unsigned char>(input[0]) != 0xff) return false;
    input.remove_prefix(1);
    return true;
  };
  switch (major) {
    case 0:
    case 1:
      // Integers have no indefinite form. Their value was already consumed by head_argument, so
      // nothing is left to skip.
      return !indefinite;
    case 2:
    case 3:
      if (!indefinite) {
        // The comparison is made in 64 bits before the cast, so a huge declared length is refused,
        // not truncated.
        if (*argument > input.size()) return false;
        input.remove_prefix(static_cast<size_t>(*argument));
        return true;
      }
      // Input that ends before the break fails on the empty test inside the loop. Chunks keep the
      // same depth because they must be definite and so cannot nest further.
      while (!at_break()) {
        // Chunks are definite strings of the same type.
        if (input.empty() || static_cast<unsigned char>(input[0]) >> 5 != major || (input[0] & 31) == 31 ||
            !skip_cbor_item(input, depth)) {
          return false;
        }
      }
      return true;
    case 4:
    case 5: {
      const uint64_t per_entry = major == 5 ? 2 : 1;
      if (indefinite) {
        // The break is looked for only between entries. In a map, a break in place of a value
        // reaches the default case below and is refused, so a key cannot stand without its value.
        while (!at_break()) {
          for (uint64_t i = 0; i < per_entry; ++i) {
            if (!skip_cbor_item(input, depth + 1)) return false;
          }
        }
        return true;
      }
      // An item takes at least one byte, so with 5 bytes left a map may declare at most 2 pairs
      // and a count of 3 is refused. Dividing the size also keeps the multiplication in the loop
      // below from overflowing.
      if (*argument > input.size() / per_entry) return false;
      for (uint64_t i = 0; i < *argument * per_entry; ++i) {
        if (!skip_cbor_item(input, depth + 1)) return false;
      }
      return true;
    }
    case 6:
      // A tag wraps exactly one item and uses up a nesting level, so a long chain of tags meets
      // the depth limit too.
      return !indefinite && skip_cbor_item(input, depth + 1);
    default:  // simple values and floats; a break outside an indefinite item is not well-formed
      // For floats and one-byte simple values, head_argument has already consumed the payload as
      // if it were an argument.
      return !indefinite;
  }
}

// The first complete CBOR item of the bytes, when it nests at most 256 levels.
CborPtr parse_cbor(std::string_view bytes) {
  // The walk runs on a copy of the view, and the difference in size is the length of the first
  // item. libcbor is given only those bytes, so whatever follows the item is ignored, as
  // attested_credential needs when more data comes after the key.
  std::string_view rest = bytes;
  if (!skip_cbor_item(rest, 1)) return nullptr;
  const size_t item_size = bytes.size() - rest.size();
  cbor_load_result result{};
  CborPtr item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), item_size, &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return nullptr;
  return item;
}

// Definite strings are one piece; indefinite ones a list of definite chunks.
std::optional<std::string> string_bytes(const cbor_item_t* item, cbor_type type) {
  // The type test must come first, because the libcbor accessors below expect an item of the
  // matching type. A mismatch gives nullopt, which callers treat as an absent value.
  if (cbor_typeof(item) != type) return std::nullopt;
  const bool is_bytes = type == CBOR_TYPE_BYTESTRING;
  auto piece = [&](const cbor_item_t* chunk) {
    const unsigned char* data = is_bytes ? cbor_bytestring_handle(chunk) : cbor_string_handle(chunk);
    const size_t length = is_bytes ? cbor_bytestring_length(chunk) : cbor_string_length(chunk);
    // An empty chunk never has its data pointer read.
    return length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
  };
  if (is_bytes ? cbor_bytestring_is_definite(item) : cbor_string_is_definite(item)) return piece(item);
  std::string joined;
  cbor_item_t** chunks = is_bytes ? cbor_bytestring_chunks_handle(item) : cbor_string_chunks_handle(item);
  const size_t count = is_bytes ? cbor_bytestring_chunk_count(item) : cbor_string_chunk_count(item);
  for (size_t i = 0; i < count; ++i) {
    if (cbor_typeof(chunks[i]) != type) return std::nullopt;
    joined += piece(chunks[i]);
  }
  return joined;
}

std::optional<int64_t> cbor_int_value(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    uint64_t value = cbor_get_int(item);
    // CBOR integers reach the full 64-bit range; those beyond int64_t count as no value, so they
    // cannot wrap round to a label or algorithm number.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (cbor_isa_negint(item)) {
    uint64_t value = cbor_get_int(item);  // the number is -1 - value
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    // The algorithm -7 is stored as 6, and -1 - 6 gives it back. The largest value let through
    // yields the smallest int64_t, so the subtraction cannot overflow.
    return -1 - static_cast<int64_t>(value);
  }
  return std::nullopt;
}

// The value under an integer label of a COSE map (the first such entry).
const cbor_item_t* cose_value(const cbor_item_t* map, int64_t label) {
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    auto key = cbor_int_value(pairs[i].key);
    if (key && *key == label) return pairs[i].value;
  }
  return nullptr;
}

std::optional<int64_t> cose_int(const cbor_item_t* map, int64_t label) {
  const cbor_item_t* value = cose_value(map, label);
  return value ? cbor_int_value(value) : std::nullopt;
}

// A missing label and a value of another type both end as "bad key". The bytes are copied, so the
// result does not depend on the parsed item.
Result<std::string> cose_bytes(const cbor_item_t* map, int64_t label) {
  const cbor_item_t* value = cose_value(map, label);
  auto bytes = value ? string_bytes(value, CBOR_TYPE_BYTESTRING) : std::nullopt;
  if (!bytes) return fail("bad key");
  return std::move(*bytes);
}

std::string unsupported(int64_t kty, int64_t alg) {
  return "unsupported key type kty=" + std::to_string(kty) + " alg=" + std::to_string(alg);
}

// The host of a "host[:port]" text, brackets of an IPv6 literal kept.
std::string_view host_of(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    // With an unclosed bracket the whole text counts as the host, so normalize_origin sees no port
    // to drop.
    return close == std::string_view::npos ? host_port : host_port.substr(0, close + 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

}  // namespace

// Text without "://" comes back unchanged, letter case included. Scheme HTTPS with host Example
// and port :443 becomes https and example without a port, while :8443 would stay. Whatever follows
// the host and port is kept as it is, so a trailing slash makes two origins differ.
std::string normalize_origin(std::string_view origin) {
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return std::string(origin);
  const std::string scheme = ascii_lower(origin.substr(0, separator));
  std::string_view rest = origin.substr(separator + 3);
  std::string_view host_port = rest.substr(0, rest.find('/'));
  std::string_view tail = rest.substr(host_port.size());
  std::string_view host = host_of(host_port);
  std::string_view port = host_port.substr(host.size());
  if ((scheme == "https" && port == ":443") || (scheme == "http" && port == ":80")) port = {};
  return scheme + "://" + ascii_lower(host) + std::string(port) + std::string(tail);
}

bool origins_match(std::string_view reported, std::string_view expected) {
  return normalize_origin(reported) == normalize_origin(expected);
}

Status check_client_data(std::string_view client_data, std::string_view type, std::string_view challenge,
                         std::string_view origin) {
  auto parsed = parse_json_text(client_data);
  if (!parsed) return fail("bad client data");
  const Json& data = *parsed;
  if (!data.is_object() || !data.contains("type") || !data["type"].is_string() || data["type"] != type) {
    return fail("wrong ceremony type");
  }
  const std::string sent_challenge = json_str(data, "challenge");
  if (!constant_time_equal(sent_challenge, challenge)) return fail("challenge mismatch");
  const std::string sent_origin = json_str(data, "origin");
  if (!origins_match(sent_origin, origin)) return fail("origin mismatch");
  // The member may be absent; only a JSON true refuses the ceremony.
  if (data.contains("crossOrigin") && data["crossOrigin"].is_boolean() && data["crossOrigin"].get<bool>()) {
    return fail("cross-origin not allowed");
  }
  return {};
}

Result<AuthDataHeader> check_auth_data(std::string_view auth_data, std::string_view rp_id) {
  // This test has to stay first: the reads of bytes 32 to 36 below rely on it.
  if (auth_data.size() < auth_data_header_bytes) return fail("authData too short");
  if (!constant_time_equal(auth_data.substr(0, 32), sha256_bytes(rp_id))) return fail("rpId mismatch");
  AuthDataHeader header;
  header.flags = static_cast<uint8_t>(auth_data[32]);
  // Both flags must be set: 0x45 passes, while 0x41 has presence and attested data but lacks 0x04
  // and is refused. The option objects ask for user verification as "required" to match.
  if (!(header.flags & auth_flag_user_present)) return fail("user not present");
  if (!(header.flags & auth_flag_user_verified)) return fail("user not verified (Face ID / PIN required)");
  for (size_t i = 33; i < 37; ++i) {
    // The count is big-endian: bytes 00 00 01 02 give 258. It is only reported here, not compared
    // with an earlier one.
    header.sign_count = (header.sign_count << 8) | static_cast<unsigned char>(auth_data[i]);
  }
  return header;
}

Result<std::string> attestation_auth_data(std::string_view attestation) {
  CborPtr item = parse_cbor(attestation);
  if (!item) return fail("bad attestation");
  if (cbor_isa_map(item.get())) {
    cbor_pair* pairs = cbor_map_handle(item.get());
    for (size_t i = 0; i < cbor_map_size(item.get()); ++i) {
      auto key = string_bytes(pairs[i].key, CBOR_TYPE_STRING);
      // Keys that are not text strings are skipped like other names. If an authData entry holds
      // something other than a byte string, the search goes on to later entries.
      if (!key || *key != "authData") continue;
      if (auto value = string_bytes(pairs[i].value, CBOR_TYPE_BYTESTRING)) return std::move(*value);
    }
  }
  return fail("no authData");
}

Result<AttestedCredential> attested_credential(std::string_view auth_data, uint8_t flags) {
  // At least 55 bytes are needed, so that the two length bytes at 53 and 54 exist. The flags come
  // from the caller and are not read again from byte 32, so pass those that check_auth_data
  // returned for the same bytes.
  if (!(flags & auth_flag_attested_data) || auth_data.size() <= credential_id_offset - 1) {
    return fail("no credential data");
  }
  const size_t id_length = (static_cast<size_t>(static_cast<unsigned char>(auth_data[53])) << 8) |
                           static_cast<unsigned char>(auth_data[54]);
  // Length bytes 00 20 mean a 32-byte id, which puts the key at offset 87. Data that ends right
  // after the id passes this test and then fails as "bad key", because parse_cbor refuses empty
  // input.
  if (auth_data.size() < credential_id_offset + id_length) return fail("bad credential id");
  AttestedCredential credential;
  credential.id = std::string(auth_data.substr(credential_id_offset, id_length));
  CborPtr key = parse_cbor(auth_data.substr(credential_id_offset + id_length));
  if (!key) return fail("bad key");
  // A missing or unusable label 1 or 3 becomes 0, which matches neither branch below and ends as
  // an unsupported key type.
  credential.kty = cose_int(key.get(), 1).value_or(0);
  credential.alg = cose_int(key.get(), 3).value_or(0);
  if (credential.kty == 2 && credential.alg == -7) {
    // In COSE the meaning of negative labels depends on the key type: here -1 is the curve, with 1
    // for P-256, and -2 and -3 are the coordinates. For RSA below, -1 is the modulus and -2 the
    // exponent.
    if (cose_int(key.get(), -1) != std::optional<int64_t>(1))
      return fail(unsupported(credential.kty, credential.alg));
    auto x = cose_bytes(key.get(), -2);
    if (!x) return std::move(x).take_error();
    auto y = cose_bytes(key.get(), -3);
    if (!y) return std::move(y).take_error();
    // The coordinates are checked as raw bytes, before hex_number_text drops their leading zeros.
    if (!p256_key_from_xy(*x, *y)) return fail("bad EC key");
    credential.pub = Json{{"x", hex_number_text(*x)}, {"y", hex_number_text(*y)}};
  } else if (credential.kty == 3 && credential.alg == -257) {
    auto n = cose_bytes(key.get(), -1);
    if (!n) return std::move(n).take_error();
    auto e = cose_bytes(key.get(), -2);
    if (!e) return std::move(e).take_error();
    credential.pub = Json{{"n", hex_number_text(*n)}, {"e", hex_number_text(*e)}};
  } else {
    return fail(unsupported(credential.kty, credential.alg));
  }
  return credential;
}

// Bytes 00 0a ff encode as 000aff and become 0xaff. The text stands for a number, so the original
// byte length is lost.
std::string hex_number_text(std::string_view bytes) {
  const std::string hex = hex_encode(bytes);
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0x0" : "0x" + hex.substr(first);
}

std::string hex_number_bytes(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  std::string digits(text);
  // An odd count means that a leading zero digit was dropped: aff becomes 0aff and gives the bytes
  // 0a ff. Without the padding the digits would pair up wrongly. "0x0" gives one zero byte.
  if (digits.size() % 2) digits.insert(digits.begin(), '0');
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = value(digits[i]);
    const int low = value(digits[i + 1]);
    if (high < 0 || low < 0) continue;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}
