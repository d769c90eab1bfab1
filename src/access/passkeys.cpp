// The checks run outside auth_lock() for registration (only the duplicate
// test and the append hold it) but inside it for sign-in, so that two
// assertions cannot both pass the counter rule with the same count.
#include "access/passkeys.h"

#include "access/crypto.h"
#include "access/limiter.h"
#include "access/webauthn.h"
#include "access/webauthn_data.h"
#include "runtime/app.h"

namespace {

constexpr size_t max_name_characters = 40;

// Absent fields, fields of another type and a body that is no object all read as empty text, so a
// malformed request ends in a refusal by the later checks and not in a JSON type error.
std::string body_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t whole_number(const Json& record, std::string_view key) { return json_i64(record, key); }

// What registration checks before anything is stored: the new record, or the reason.
Result<Json> checked_registration(const Json& body, std::string_view rp_id, std::string_view origin) {
  const std::string challenge = body_text(body, "challenge");
  auto client_data = base64url_decode(body_text(body, "clientDataJSON"));
  if (!client_data) return std::move(client_data).take_error();
  // The expected type here is "webauthn.create" and at sign-in "webauthn.get", which keeps an
  // answer made for one ceremony from serving in the other.
  VELMOR_TRY(check_client_data(*client_data, "webauthn.create", challenge, origin));
  auto attestation = base64url_decode(body_text(body, "attestationObject"));
  if (!attestation) return std::move(attestation).take_error();
  auto auth_data = attestation_auth_data(*attestation);
  if (!auth_data) return std::move(auth_data).take_error();
  auto header = check_auth_data(*auth_data, rp_id);
  if (!header) return std::move(header).take_error();
  // The header comes first because its flags say whether the authenticator data carries a
  // credential at all.
  auto credential = attested_credential(*auth_data, header->flags);
  if (!credential) return std::move(credential).take_error();

  const std::string name = body_text(body, "name");
  // The record keeps its own "rp", since sign-in looks for a passkey by credential id and site
  // together. The sign count stored here is the starting point for the counter rule in
  // checked_assertion.
  return Json{{"cred_id", base64url_encode(credential->id)},
              {"kty", credential->kty},
              {"alg", credential->alg},
              {"pub", credential->pub},
              {"sign_count", header->sign_count},
              {"name", name.empty() ? std::string("Passkey") : utf8_prefix(name, max_name_characters)},
              {"rp", rp_id},
              {"created", auth_now()},
              {"last_used", nullptr}};
}

// The assertion against the stored record: the new sign count, or the reason.
Result<uint32_t> checked_assertion(const Json& body, const Json& record, std::string_view rp_id,
                                   std::string_view origin) {
  auto client_data = base64url_decode(body_text(body, "clientDataJSON"));
  if (!client_data) return std::move(client_data).take_error();
  VELMOR_TRY(check_client_data(*client_data, "webauthn.get", body_text(body, "challenge"), origin));
  auto auth_data = base64url_decode(body_text(body, "authenticatorData"));
  if (!auth_data) return std::move(auth_data).take_error();
  auto header = check_auth_data(*auth_data, rp_id);
  if (!header) return std::move(header).take_error();
  // WebAuthn signs the raw authenticator data followed by the SHA-256 of the raw client data. Both
  // must be the decoded bytes and the hash must be binary, not hex, or no genuine signature would
  // verify.
  const std::string signed_data = *auth_data + sha256_bytes(*client_data);
  auto signature = base64url_decode(body_text(body, "signature"));
  if (!signature) return std::move(signature).take_error();

  const Json pub = record.contains("pub") ? record["pub"] : Json();
  auto number = [&](std::string_view key) { return hex_number_bytes(json_str(pub, key)); };
  // The algorithm and key come from the stored record, not from the request, so the sender cannot
  // choose how the signature is checked. COSE algorithm -7 is ES256 with the point x, y; other
  // values take the RSA path with n and e.
  const bool verified = whole_number(record, "alg") == -7
                            ? verify_es256(number("x"), number("y"), signed_data, *signature)
                            : verify_rs256(number("n"), number("e"), signed_data, *signature);
  if (!verified) return fail("bad signature");

  // A counter that is or was in use must rise; 0 never resets a used one.
  const int64_t stored = whole_number(record, "sign_count");
  const uint32_t fresh = header->sign_count;
  // Stored 0 and fresh 0 passes, for authenticators that keep no counter. Stored 7 accepts 8 but
  // refuses 7 and 0. The cast widens the unsigned count so that both sides compare as signed
  // 64-bit numbers.
  if ((stored != 0 || fresh != 0) && !(static_cast<int64_t>(fresh) > stored)) {
    return fail("sign counter went backwards (cloned key?)");
  }
  return fresh;
}

}  // namespace

// The result has two levels: an error means the store could not be read or written, a Refusal with
// text is the reason to show, and an empty Refusal is success. finish_passkey_login answers the
// same way.
Result<Refusal> finish_passkey_registration(const Json& body, std::string_view context,
                                            std::string_view rp_id, std::string_view origin) {
  if (!take_challenge(body_text(body, "challenge"), ChallengeKind::registration, context)) {
    return Refusal("setup expired, try again");
  }
  auto record = checked_registration(body, rp_id, origin);
  if (!record) return Refusal("passkey rejected: " + record.error());
  // Copied now because the record is moved into the list before the log line needs the name.
  const std::string name = json_str(*record, "name");
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    Json& passkeys = (*state)["passkeys"];
    // A missing or malformed list is replaced by an empty one, so the first passkey can be
    // appended.
    if (!passkeys.is_array()) passkeys = Json::array();
    for (const Json& stored : passkeys) {
      if (json_str(stored, "cred_id") == json_str(*record, "cred_id")) {
        return Refusal("this passkey is already added");
      }
    }
    passkeys.push_back(std::move(*record));
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: passkey added (" + name + ")");
  return Refusal();
}

Result<Refusal> finish_passkey_login(const Json& body, std::string_view rp_id, std::string_view origin,
                                     std::string_view client) {
  std::lock_guard guard(auth_lock());
  auto wait = lockout_seconds(client, LockoutRule::per_client);
  if (!wait) return std::move(wait).take_error();
  // A locked-out client is turned away before its challenge is taken and before anything is
  // recorded, so knocking during the wait does not lengthen it.
  if (*wait > 0) return Refusal("too many failed tries, wait a few minutes");
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  // An expired or unknown challenge is refused without counting as a failed try.
  if (!take_challenge(body_text(body, "challenge"), ChallengeKind::login, "")) {
    return Refusal("unlock expired, try again");
  }

  Json* record = nullptr;
  // A reference into the loaded state: the record found below points into the same tree, so
  // updating it changes what save_auth_state writes. The list must not grow or shrink while that
  // pointer is in use.
  Json& passkeys = (*state)["passkeys"];
  // Kept as JSON for the comparison: a missing id becomes null, which equals no stored text.
  const Json id = body.is_object() && body.contains("id") ? body["id"] : Json();
  if (passkeys.is_array()) {
    for (Json& candidate : passkeys) {
      // The site must match as well, so a passkey registered for another rp_id is treated as
      // unknown.
      if (candidate.is_object() && candidate.contains("cred_id") && candidate["cred_id"] == id &&
          passkey_rp_id(candidate) == rp_id) {
        record = &candidate;
        break;
      }
    }
  }
  if (!record) {
    // When the failure cannot be saved, the caller gets that error in place of the refusal, so a
    // lost count does not pass unnoticed.
    VELMOR_TRY(record_failed_try(*state, "unknown passkey", client));
    return Refusal("this passkey is not registered");
  }

  auto fresh_count = checked_assertion(body, *record, rp_id, origin);
  if (!fresh_count) {
    VELMOR_TRY(record_failed_try(*state, "passkey: " + fresh_count.error(), client));
    return Refusal("passkey check failed: " + fresh_count.error());
  }
  (*record)["sign_count"] = *fresh_count;
  (*record)["last_used"] = auth_now();
  // The new counter must reach the store before success is reported; otherwise the same assertion
  // count could pass the counter rule again.
  VELMOR_TRY(save_auth_state(*state));
  return Refusal();
}

Result<bool> remove_passkey(std::string_view cred_id) {
  auto removed = remove_auth_entry("passkeys", "cred_id", cred_id);
  // The first test is for an error, the second for whether an entry was found; only a real removal
  // is logged.
  if (removed && *removed) log_line("dashboard: passkey removed");
  return removed;
}
