// The overview reads without auth_lock(): it may show a state a concurrent
// request is just changing, which the next poll corrects.
#include "access/security.h"

#include <algorithm>

#include "access/limiter.h"
#include "access/webauthn.h"
#include "base/http.h"
#include "runtime/app.h"

namespace {

// An absent field becomes null, so the entries built from it have the same keys whatever the
// stored record lacks.
Json copy_of(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() ? *it : Json();
}

Json passkey_entry(const Json& passkey) {
  // "id" is a short form, the first 12 characters, and may not be unique; "full_id" carries the
  // complete value to use for picking a passkey.
  const std::string cred_id = json_str(passkey, "cred_id");
  return Json{{"id", cred_id.substr(0, 12)},
              {"full_id", copy_of(passkey, "cred_id")},
              {"name", copy_of(passkey, "name")},
              {"site", passkey_rp_id(passkey)},
              {"created", copy_of(passkey, "created")},
              {"last_used", copy_of(passkey, "last_used")}};
}

}  // namespace

std::vector<Json> list_sessions(const Json& sessions, std::string_view current_sid, double now) {
  std::vector<Json> listed;
  if (!sessions.is_object()) return listed;
  // The keys are hashes of session tokens and stay out of the list; an entry is identified by its
  // sid.
  for (const auto& [hash, record] : sessions.items()) {
    // A session whose expiry equals now is already left out.
    if (!(json_number(record, "expires") > now)) continue;
    // "current" requires the sid to be text before comparing, so a record without one is not
    // marked as current even when current_sid is empty.
    listed.push_back(
        Json{{"sid", copy_of(record, "sid")},
             {"device", device_name_from_ua(json_str(record, "ua"))},
             {"method", copy_of(record, "method")},
             {"created", copy_of(record, "created")},
             {"last_seen", copy_of(record, "last_seen")},
             {"expires", copy_of(record, "expires")},
             {"current", copy_of(record, "sid").is_string() && json_str(record, "sid") == current_sid}});
  }
  return listed;
}

Result<Json> auth_status_json(std::string_view current_sid, std::string_view client) {
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  const double now = auth_now();
  Json passkeys = Json::array();
  // Indexing a missing member adds it as null, here just in the loaded copy, which is not saved.
  if ((*state)["passkeys"].is_array()) {
    for (const Json& passkey : (*state)["passkeys"]) passkeys.push_back(passkey_entry(passkey));
  }
  std::vector<Json> sessions = list_sessions((*state)["sessions"], current_sid, now);
  // Most recently seen first; the stable sort leaves sessions with equal times in key order.
  std::stable_sort(sessions.begin(), sessions.end(), [](const Json& a, const Json& b) {
    return json_number(a, "last_seen") > json_number(b, "last_seen");
  });
  // This loads the store a second time, so the wait can reflect a slightly later state than the
  // lists above.
  auto locked_for = lockout_seconds(client, LockoutRule::per_client);
  if (!locked_for) return std::move(locked_for).take_error();
  // Only the presence and creation time of the authenticator go into the answer; its secret stays
  // behind.
  const Json& totp = (*state)["totp"];
  return Json{{"locked_for", *locked_for},
              {"passkeys", std::move(passkeys)},
              {"sessions", std::move(sessions)},
              {"totp", totp.is_object()},
              {"totp_created", totp.is_object() ? copy_of(totp, "created") : Json()}};
}

Result<size_t> revoke_sessions(std::string_view target, std::string_view current_sid) {
  size_t removed = 0;
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return std::move(state).take_error();
    Json& sessions = (*state)["sessions"];
    // Without a sessions object there is nothing to save or log.
    if (!sessions.is_object()) return size_t{0};
    for (auto it = sessions.begin(); it != sessions.end();) {
      const std::string sid = json_str(*it, "sid");
      // With sids a, b, c and b current, "others" removes a and c, "all" removes the three, and
      // "b" signs out the caller's own session.
      const bool remove = target == "all" || (target == "others" ? sid != current_sid : sid == target);
      if (remove) {
        // Erasing invalidates the iterator, so the loop continues from the one erase returns and
        // advances by itself only when the entry is kept.
        it = sessions.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    VELMOR_TRY(save_auth_state(*state));
  }
  log_line("dashboard: signed out " + std::to_string(removed) + " device(s)");
  return removed;
}

Status mark_session_verified(std::string_view session_token) {
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  Json& sessions = (*state)["sessions"];
  if (!sessions.is_object()) return {};
  // Sessions are stored under the SHA-256 of their token, so the token has to be hashed to find
  // its record. An unknown token ends as success without a save.
  auto it = sessions.find(sha256_hex(session_token));
  if (it == sessions.end() || !it->is_object()) return {};
  (*it)["verified_at"] = auth_now();
  return save_auth_state(*state);
}
