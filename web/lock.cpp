/*
 * Draws the lock panel and runs its three flows: unlocking, setting up a first factor, and
 * confirming identity again for a sensitive change. show_lock() has draw() choose the panel's
 * content from the session, and lock_click() and lock_input() then route events by element id to
 * the passkey and code steps. Those finish in callbacks, which end in after_unlock() or
 * after_first_factor(), or show an error and allow another try. The shared LockState carries the
 * passkey options fetched ahead of a tap and the waiting callback, whose presence tells a
 * re-verify from a plain unlock.
 */
#include "web/lock.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "web/api.h"
#include "web/shared.h"
#include "web/start.h"
#include "web/state.h"

namespace dash {

namespace {
using js::val;

// One instance serves the whole page. The options are filled by a fetch and emptied by the tap
// that uses them, so an empty one means "not ready yet".
struct LockState {
  std::function<void(bool)> waiter;  // a pending re-verify
  std::optional<Json> login_options;
  std::optional<Json> setup_options;
  // Kept as the server sent it, for copying; the panel shows it through grouped().
  std::string setup_key;
};
LockState& lock() {
  static LockState state;
  return state;
}

const char* const getting_ready = "Getting ready… tap again in a second.";

// Ends a pending re-verify, if any, with its outcome.
void settle_reverify(bool confirmed) {
  if (!lock().waiter) return;
  // The waiter is taken out and cleared before it runs, so it is called once at most, and a new
  // prompt it opens can store its own waiter without losing it.
  auto waiter = std::move(lock().waiter);
  lock().waiter = nullptr;
  waiter(confirmed);
}

void error_line(const std::string& text) { js::set_text("lk-err", text); }

// A passkey answers only for its own site: the host this page was opened on.
bool has_passkey_here(const Json& passkeys) {
  std::string host;
  // The page's host is lowered but the stored site is compared as it is, so sites are expected in
  // lower case. A hostname carries no port.
  for (char c : js::text_of(js::global("location")["hostname"])) host += static_cast<char>(std::tolower(c));
  for (const Json& passkey : list(passkeys)) {
    if (show(at(passkey, "site")) == host) return true;
  }
  return false;
}

bool passkeys_usable() { return !page().meta.local && !js::global("PublicKeyCredential").isUndefined(); }

std::string code_input(const char* id) {
  return std::string("<input id=\"") + id +
         "\" class=\"otp\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\" "
         "placeholder=\"000000\" aria-label=\"6-digit code\">";
}

// A failed fetch shows no error and leaves the stored options as they were. If there are none, the
// next tap asks again.
void fetch_login_options() {
  api("/auth/passkey/login-options", std::nullopt, [](ApiResult result) {
    if (result.ok) lock().login_options = std::move(result.value);
  });
}

void fetch_setup_options() {
  setup_post("passkey-options", Json::object(), [](ApiResult result) {
    if (result.ok) lock().setup_options = std::move(result.value);
  });
}

// The field may have been replaced by the time the timer fires, hence the lookup inside it. The
// callback keeps the bare pointer, so pass a string literal.
void focus_later(const char* id) {
  js::set_timeout(50, [id] {
    val input = js::by_id(id);
    if (!input.isUndefined()) input.call<void>("focus");
  });
}

// The divider appears when both ways are offered. With neither available, a re-verify still gets
// its Cancel button.
std::string unlock_body(bool passkey, bool code, LockKind kind) {
  std::string body;
  if (passkey && passkeys_usable()) {
    body += "<button type=\"button\" class=\"btn pri big\" id=\"lk-pk\">" + ic("face") +
            "Unlock with Face ID / passkey</button>";
    if (code) body += "<div class=\"lk-div\">or authenticator code</div>";
  }
  if (code) body += code_input("lk-code");
  if (kind == LockKind::reverify)
    body += "<button type=\"button\" class=\"btn ghost\" id=\"lk-cancel\">Cancel</button>";
  return body;
}

std::string setup_body() {
  std::string body = "<div class=\"hint\">One-time setup, on this device.</div>";
  bool usable = passkeys_usable();
  if (usable) {
    body += "<button type=\"button\" class=\"btn pri big\" id=\"lk-setup-pk\">" + ic("face") +
            "Use fingerprint / Face ID</button>";
  }
  // An account that already has an authenticator is asked for its code instead of a new key. That
  // field has the id "lk-code", so the code goes to the login call and not to the set-up one.
  if (truthy(at(page().session, "has_totp"))) {
    body += "<div class=\"lk-div\">or enter your authenticator code</div>" + code_input("lk-code");
  } else {
    body += std::string("<button type=\"button\" class=\"btn big") + (usable ? "" : " pri") +
            "\" id=\"lk-setup-totp\">" + ic("key") + "Use authenticator app (QR / setup key)</button>";
  }
  return body;
}

void draw(LockKind kind) {
  const Json& session = page().session;
  bool reverify = kind == LockKind::reverify;
  const Json& security = at(session, "security");
  // A re-verify looks through the passkey list for one that belongs to this host, while an unlock
  // relies on the session's own flags.
  bool passkey = reverify ? has_passkey_here(at(security, "passkeys")) : truthy(at(session, "has_passkey"));
  bool code = reverify ? truthy(at(security, "totp")) : truthy(at(session, "has_totp"));

  js::set_hidden("lock", false);
  if (reverify) {
    js::set_text("lk-title", "Confirm it's you");
    js::set_text("lk-sub", "Needed for security changes. Counts for 15 minutes.");
  } else {
    // A re-verify appears over a page that is already in use, so it doesn't mark the body as
    // locked.
    js::toggle_class(js::document()["body"], "locked", true);
    js::set_text("lk-title", "Unlock Velmor");
    std::string email = truthy(at(session, "email")) ? show(at(session, "email")) : "";
    js::set_text("lk-sub", email.empty() ? "" : "Signed in as " + email);
  }
  // Seconds, rounded up to minutes so that the wait isn't understated: 61 gives 2 min.
  double locked_for = num(at(session, "locked_for"));
  error_line(locked_for > 0 ? "Too many wrong tries. Wait " +
                                  std::to_string(static_cast<long long>(std::ceil(locked_for / 60))) + " min."
                            : "");

  std::string body;
  bool setup = false;
  if (reverify || session.is_null()) {
    body = unlock_body(passkey, code, kind);
  } else if (truthy(at(session, "relay"))) {
    // A pairing token leads to set-up even when the account already has a factor, which is why
    // after_first_factor() clears it.
    if (!page().pair_token.empty()) {
      setup = true;
    } else if (truthy(at(session, "has_factor"))) {
      body = unlock_body(passkey, code, kind);
    } else {
      body =
          "<div class=\"lk-note\">" + ic("lock") +
          "<div><b>This phone is not paired yet</b><br>On your PC open the Velmor dashboard → AI tools &amp; "
          "phone → Pair a phone, then scan the QR.</div></div>";
    }
  } else {
    if (truthy(at(session, "has_factor"))) {
      body = unlock_body(passkey, code, kind);
    } else {
      setup = true;
    }
  }
  if (setup) {
    js::set_text("lk-title", "Set up this device");
    body = setup_body();
  }
  // The buttons must be in the page before the lookups below, which decide by what was really
  // drawn.
  js::set_html("lk-body", body);

  // Stops the timer of an earlier draw first; otherwise repeated draws would pile up intervals.
  js::clear_timer(page().lock_refresh_timer);
  if (setup && passkeys_usable()) fetch_setup_options();
  if (!js::by_id("lk-pk").isUndefined()) {
    fetch_login_options();
    // Renews the options every four minutes, so a panel left open doesn't offer an old challenge.
    page().lock_refresh_timer = js::set_interval(240000, fetch_login_options);
  } else if (!js::by_id("lk-code").isUndefined()) {
    focus_later("lk-code");
  }
}

void after_unlock() {
  // Any successful factor ends up here, so the waiter decides which flow it was. The panel is
  // hidden before the waiter runs, because the waiter may open another prompt that must stay
  // visible.
  if (lock().waiter) {
    js::set_hidden("lock", true);
    load_session();
    settle_reverify(true);
    return;
  }
  toast("Unlocked");
  load_session();
}

void after_first_factor() {
  page().pair_token.clear();
  toast("2-step is on");
  load_session();
}

// Browsers reject with NotAllowedError both when the user cancels and when the time runs out, so
// one message covers both.
std::string rejection_text(const val& reason) {
  if (js::text_of(reason["name"]) == "NotAllowedError") return "Cancelled or timed out. Try again.";
  return js::text_of(reason["message"]);
}

// Ids arrive as base64url text, but the browser's credential calls need them as bytes.
val credential_descriptors(const Json& items) {
  val descriptors = val::array();
  for (const Json& item : list(items)) {
    val descriptor = val::object();
    descriptor.set("type", std::string("public-key"));
    descriptor.set("id", js::buffer_unb64u(show(at(item, "id"))));
    descriptors.call<void>("push", descriptor);
  }
  return descriptors;
}

// Uses options fetched earlier, so the browser's prompt is opened directly from the tap; browsers
// can refuse it once the user's gesture has lapsed.
void passkey_unlock() {
  if (!lock().login_options) {
    error_line(getting_ready);
    return fetch_login_options();
  }
  // Taken out so that one challenge serves one attempt. The failure paths below fetch a new one,
  // which makes a second tap possible.
  Json options = std::move(*lock().login_options);
  lock().login_options.reset();
  error_line("");
  val public_key = val::object();
  public_key.set("challenge", js::buffer_unb64u(show(at(options, "challenge"))));
  public_key.set("rpId", show(at(options, "rpId")));
  public_key.set("timeout", num(at(options, "timeout")));
  public_key.set("userVerification", std::string("required"));
  public_key.set("allowCredentials", credential_descriptors(at(options, "allowCredentials")));
  val request = val::object();
  request.set("publicKey", public_key);
  val promise = js::global("navigator")["credentials"].call<val>("get", request);
  // Kept for the callback, which sends it back alongside the signature made over it.
  std::string challenge = show(at(options, "challenge"));
  js::settle(promise, [challenge](bool fulfilled, val credential) {
    // On a rejection the second argument holds the reason, not a credential. A fulfilled promise
    // with null counts as cancelled.
    if (!fulfilled || credential.isNull()) {
      error_line(fulfilled ? "Cancelled or timed out. Try again." : rejection_text(credential));
      return fetch_login_options();
    }
    val response = credential["response"];
    // The browser returns these parts as binary buffers, which JSON can't carry, so they travel as
    // base64url.
    Json body{{"challenge", challenge},
              {"id", js::text_of(credential["id"])},
              {"clientDataJSON", js::buffer_b64u(response["clientDataJSON"])},
              {"authenticatorData", js::buffer_b64u(response["authenticatorData"])},
              {"signature", js::buffer_b64u(response["signature"])}};
    login_post("/auth/passkey-login", body, [](ApiResult result) {
      if (!result.ok) {
        error_line(result.error);
        return fetch_login_options();
      }
      after_unlock();
    });
  });
}

}  // namespace

// Goes through JSON text to get real browser objects. Invalid UTF-8 is replaced in the dump,
// because the default handler would throw.
val passkey_creation_request(const Json& options) {
  // The options' objects go to the browser as they came, with their ids as bytes.
  val public_key =
      val::global("JSON").call<val>("parse", options.dump(-1, ' ', false, Json::error_handler_t::replace));
  public_key.set("challenge", js::buffer_unb64u(show(at(options, "challenge"))));
  // The lookup yields the same browser object that public_key holds, so this changes the request
  // itself. It needs a "user" object in the options.
  public_key["user"].set("id", js::buffer_unb64u(show(at(at(options, "user"), "id"))));
  public_key.set("excludeCredentials", credential_descriptors(at(options, "excludeCredentials")));
  val request = val::object();
  request.set("publicKey", public_key);
  return request;
}

namespace {
// Follows the same steps as passkey_unlock(), but creates a credential: the server gets an
// attestation object instead of a signature, and a device name drawn from the user agent.
void first_passkey() {
  if (!lock().setup_options) {
    error_line(getting_ready);
    return fetch_setup_options();
  }
  Json options = std::move(*lock().setup_options);
  lock().setup_options.reset();
  error_line("");
  val request = passkey_creation_request(options);
  std::string challenge = show(at(options, "challenge"));
  js::settle(js::global("navigator")["credentials"].call<val>("create", request),
             [challenge](bool fulfilled, val credential) {
               if (!fulfilled || credential.isNull()) {
                 error_line(fulfilled ? "Cancelled or timed out. Try again." : rejection_text(credential));
                 return fetch_setup_options();
               }
               val response = credential["response"];
               Json body{{"challenge", challenge},
                         {"name", device_name(js::user_agent())},
                         {"clientDataJSON", js::buffer_b64u(response["clientDataJSON"])},
                         {"attestationObject", js::buffer_b64u(response["attestationObject"])}};
               setup_post("passkey", body, [](ApiResult result) {
                 if (!result.ok) {
                   error_line(result.error);
                   return fetch_setup_options();
                 }
                 after_first_factor();
               });
             });
}

void first_totp() {
  error_line("");
  setup_post("totp-start", Json::object(), [](ApiResult result) {
    if (!result.ok) return error_line(result.error);
    std::string uri = show(at(result.value, "uri"));
    // The address becomes a link and a QR code, so one with another scheme is dropped and the
    // panel stays as it was.
    if (!uri.starts_with("otpauth://")) return;
    lock().setup_key = show(at(result.value, "secret"));
    std::string body;
    // A phone can't scan its own screen, so it gets a link that opens the authenticator app.
    if (on_a_phone(js::user_agent())) {
      body +=
          "<a class=\"btn pri big\" href=\"" + esc(uri) + "\">" + ic("key") + "Add to authenticator app</a>";
      body +=
          "<div class=\"hint\">Or copy the setup key into the app, or scan the QR from another device.</div>";
    } else {
      body +=
          "<div class=\"hint\">Scan with your phone's authenticator app, or type the setup key into "
          "it.</div>";
    }
    body += "<div class=\"card\"><small>Setup key</small><div class=\"mono\" id=\"lk-key\">" +
            esc(grouped(lock().setup_key)) +
            "</div><button type=\"button\" class=\"btn\" id=\"lk-copy\">Copy key</button></div>";
    body += "<div class=\"qr\" id=\"lk-qr\"></div>";
    body += "<div class=\"hint\">Then enter the 6-digit code it shows:</div>" + code_input("lk-scode");
    body += "<button type=\"button\" class=\"btn ghost\" id=\"lk-back\">Back</button>";
    js::set_html("lk-body", body);
    // The QR goes in second because its container exists once the body has been set.
    js::set_html("lk-qr", js::qr_svg(uri));
    focus_later("lk-scode");
  });
}

void copy_setup_key() {
  val clipboard = js::global("navigator")["clipboard"];
  // Browsers leave the clipboard undefined on pages outside a secure context, so the user is told
  // to copy by hand.
  if (clipboard.isUndefined()) return toast("Press and hold the key to copy it");
  js::settle(clipboard.call<val>("writeText", lock().setup_key), [](bool copied, val) {
    toast(copied ? "Setup key copied" : "Press and hold the key to copy it");
  });
}

// Keeps only digits, at most six; returns them when there are exactly six.
std::optional<std::string> six_digits(val input) {
  std::string digits;
  for (char c : js::text_of(input["value"])) {
    if (c >= '0' && c <= '9' && digits.size() < 6) digits += c;
  }
  // Writes the filtered text back into the field: "12a345" becomes "12345" and returns nothing, as
  // one digit is missing. Setting a value from code fires no input event, so this doesn't call
  // itself.
  input.set("value", digits);
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

// Undoes the disabling done in lock_input(). The field is enabled before it is focused, since a
// disabled one can't take focus, and it may be gone if the user went back meanwhile.
void retry_code(const char* id, const std::string& error) {
  error_line(error == "wrong code" ? "Wrong code. Wait for the next one and try again." : error);
  val input = js::by_id(id);
  if (input.isUndefined()) return;
  input.set("disabled", false);
  input.set("value", std::string());
  input.call<void>("focus");
}
}  // namespace

void show_lock(LockKind kind, std::function<void(bool)> done) {
  if (kind == LockKind::reverify) {
    // An earlier request still waiting is answered with false before it is replaced, so its caller
    // isn't left hanging. For other kinds the callback is not used.
    settle_reverify(false);
    lock().waiter = std::move(done);
  }
  draw(kind);
}

// Returns true when the click belonged to the panel. The id is read from the target itself, so the
// caller must pass the button and not an icon inside it.
bool lock_click(const val& target) {
  std::string id = js::text_of(target["id"]);
  if (id == "lk-pk") {
    passkey_unlock();
  } else if (id == "lk-setup-pk") {
    first_passkey();
  } else if (id == "lk-setup-totp") {
    first_totp();
  } else if (id == "lk-copy") {
    copy_setup_key();
  } else if (id == "lk-cancel") {
    js::set_hidden("lock", true);
    // The prompt is gone, and with it the passkey options it kept fresh.
    js::clear_timer(page().lock_refresh_timer);
    // Comes last because the waiter may open a new prompt, which hiding the panel or clearing the
    // timer afterwards would undo.
    settle_reverify(false);
  } else if (id == "lk-back") {
    draw(LockKind::unlock);
  } else {
    return false;
  }
  return true;
}

bool lock_input(const val& target) {
  std::string id = js::text_of(target["id"]);
  if (id != "lk-code" && id != "lk-scode") return false;
  auto code = six_digits(target);
  // An incomplete code still counts as handled; the sixth digit sends it without a button.
  if (!code) return true;
  val input = target;
  // Keeps further typing from sending a second code while the first is being checked.
  input.set("disabled", true);
  error_line("");
  if (id == "lk-code") {
    login_post("/auth/totp-login", Json{{"code", *code}}, [](ApiResult result) {
      if (!result.ok) return retry_code("lk-code", result.error);
      after_unlock();
    });
  } else {
    setup_post("totp-confirm", Json{{"code", *code}}, [](ApiResult result) {
      if (!result.ok) return retry_code("lk-scode", result.error);
      after_first_factor();
    });
  }
  return true;
}

}  // namespace dash
