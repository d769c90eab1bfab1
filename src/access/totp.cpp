// A code is good once: the step of each accepted code is kept as last_step
// and only later steps pass, which also stops the confirming code from
// being replayed as a sign-in.
#include "access/totp.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "access/limiter.h"
#include "runtime/app.h"

namespace {

constexpr const char* issuer = "Velmor";
constexpr double pending_seconds = 900;
// Must agree with period=30 in the setup address, or the phone and this PC would count different
// steps.
constexpr double step_seconds = 30;

int64_t saturated_i64(double value) {
  if (std::isnan(value)) return 0;
  // As a double this constant rounds up to 2^63, the first value that does not fit, hence >=.
  // Converting it without the check would be undefined.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// A whole number: integers as they are, other numbers cut toward zero.
int64_t whole_number(const Json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  // The JSON library reports unsigned values as integers too, so they are excluded here and capped
  // separately below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(value);
  }
  return saturated_i64(std::trunc(it->get<double>()));
}

std::string label_encode(std::string_view text) {
  std::string encoded;
  // The unsigned type keeps bytes above 127 at two hex digits. A space becomes %20, a colon %3A,
  // and a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

}  // namespace

std::string totp_code_at(std::string_view secret, int64_t step) {
  std::string counter(8, '\0');
  auto value = static_cast<uint64_t>(step);
  // HOTP hashes the step as eight bytes, highest first, so the loop fills from the end: step 258
  // gives six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  const std::string digest = hmac_sha1(base32_decode_lenient(secret), counter);
  // The low four bits give an offset of 0 to 15, so the four bytes read from there end at index 18
  // at most, inside the 20-byte SHA-1 digest.
  const size_t offset = static_cast<unsigned char>(digest.back()) & 0x0f;
  // The top bit is masked off, leaving a 31-bit number that reads the same signed or unsigned.
  const uint32_t number = ((static_cast<uint32_t>(static_cast<unsigned char>(digest[offset])) & 0x7f) << 24) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(digest[offset + 1])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(digest[offset + 2])) << 8) |
                          static_cast<uint32_t>(static_cast<unsigned char>(digest[offset + 3]));
  char code[8];
  // Leading zeros belong to the code: 1234000042 leaves 42 and gives "000042".
  std::snprintf(code, sizeof code, "%06u", number % 1'000'000);
  return code;
}

bool totp_matches_step(std::string_view secret, std::string_view digits, int64_t last_step, int64_t step) {
  // After a code of step 100 was accepted, 99 and 100 fail here even with the right digits; 101 is
  // the first that can pass.
  if (step <= last_step) return false;
  return constant_time_equal(totp_code_at(secret, step), digits);
}

TotpCheck check_totp(std::string_view secret, std::string_view code, int64_t last_step) {
  std::string digits;
  for (char c : code) {
    // Spaces and dashes are dropped, so "123 456" works as typed; exactly six digits must remain.
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 6) return {false, last_step};
  // At time 95 the step is 3, and the loop tries 2, 3 and 4, which tolerates a phone clock about
  // one step off.
  const int64_t now_step = saturated_i64(std::floor(auth_now() / step_seconds));
  for (int64_t delta : {-1, 0, 1}) {
    // The ends of the range cannot take a neighbour.
    if ((delta < 0 && now_step == std::numeric_limits<int64_t>::min()) ||
        (delta > 0 && now_step == std::numeric_limits<int64_t>::max())) {
      continue;
    }
    const int64_t step = now_step + delta;
    // The matched step is returned, not the current one: a code from step 4 taken during step 3
    // also rules out step 3 afterwards.
    if (totp_matches_step(secret, digits, last_step, step)) return {true, step};
  }
  return {false, last_step};
}

Result<Json> begin_totp_setup(std::string_view account, TotpResume resume) {
  std::string secret;
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    const double now = auth_now();
    const Json& pending = (*state)["totp_pending"];
    // Reusing an unexpired pending secret keeps an address the phone has already scanned valid,
    // and its 900 seconds start again.
    if (resume == TotpResume::reuse_pending && pending.is_object() &&
        json_number(pending, "expires") > now) {
      secret = json_str(pending, "secret");
    }
    // Also covers a pending entry without a secret. Twenty bytes are 160 bits, exactly 32 base32
    // characters, so no padding ends up in the address.
    if (secret.empty()) secret = base32_encode(random_bytes(20));
    (*state)["totp_pending"] = Json{{"secret", secret}, {"expires", now + pending_seconds}};
    VELMOR_TRY(save_auth_state(*state));
  }
  // Escaping the whole label keeps characters such as ? or & in the account from being read as
  // part of the address's query.
  const std::string label = label_encode(std::string(issuer) + ":" + std::string(account));
  const std::string uri = "otpauth://totp/" + label + "?secret=" + secret + "&issuer=" + issuer +
                          "&algorithm=SHA1&digits=6&period=30";
  return Json{{"secret", secret}, {"uri", uri}};
}

Result<Refusal> confirm_totp_setup(std::string_view code) {
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    const Json pending = (*state)["totp_pending"];
    if (!pending.is_object() || json_number(pending, "expires") < auth_now()) {
      return Refusal("setup expired, start again");
    }
    // A new secret has no accepted code yet, so 0 lets the present step through.
    const TotpCheck check = check_totp(json_str(pending, "secret"), code, 0);
    // Nothing is saved on a wrong code: the pending setup stays open for another try until it
    // expires.
    if (!check.ok) return Refusal("wrong code, check the phone's clock and try again");
    (*state)["totp"] = Json{{"secret", pending.contains("secret") ? pending["secret"] : Json("")},
                            {"created", auth_now()},
                            {"last_step", check.step}};
    (*state)["totp_pending"] = nullptr;
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: authenticator app set up");
  return Refusal();
}

Result<bool> check_totp_code(std::string_view code, std::string_view client) {
  // Held from the lockout check to the save of last_step, so two requests carrying the same code
  // cannot both be accepted.
  std::lock_guard guard(auth_lock());
  auto wait = lockout_seconds(client, LockoutRule::with_global);
  if (!wait) return std::move(wait).take_error();
  // A lockout reads as false, just like a wrong code or no authenticator; it is not counted as a
  // new failure.
  if (*wait > 0) return false;
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  Json& totp = (*state)["totp"];
  if (!totp.is_object()) return false;
  const TotpCheck check = check_totp(json_str(totp, "secret"), code, whole_number(totp, "last_step"));
  if (!check.ok) {
    VELMOR_TRY(record_failed_try(*state, "wrong authenticator code", client));
    return false;
  }
  totp["last_step"] = check.step;
  // If the used step cannot be stored, the caller gets the error and not true, since the code
  // could otherwise be used again.
  VELMOR_TRY(save_auth_state(*state));
  return true;
}

Status remove_totp() {
  {
    // Both entries are cleared together, so a setup still pending cannot be confirmed after the
    // removal.
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    (*state)["totp"] = nullptr;
    (*state)["totp_pending"] = nullptr;
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: authenticator app removed");
  return {};
}

Result<bool> totp_is_set() {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  // A setup that is still pending does not count; only confirm_totp_setup creates this object.
  return (*state)["totp"].is_object();
}
