/*
 * Draws the security section's cards for passkeys, the authenticator app and signed-in devices,
 * and carries out the changes started from them. render_security reads the session in page(), and
 * the ids and data attributes it writes into the markup are what security_click later acts on.
 * Adding a passkey takes two clicks with the server's options held in between; setting up the
 * authenticator goes from start_totp's modal to confirm_totp as the code is typed. Successful
 * changes, apart from locking this device, load the session again.
 */
#include "web/security.h"

#include <optional>
#include <string>

#include "web/api.h"
#include "web/dates.h"
#include "web/lock.h"
#include "web/shared.h"
#include "web/start.h"
#include "web/state.h"

namespace panels {

namespace {
using dash::at;
using dash::e;
using dash::esc;
using dash::ic;
using dash::Json;
using dash::ago;
using dash::list;
using dash::page;
using dash::show;
using dash::truthy;
using dash::when;
using js::val;

// Holds the creation options from add_passkey's answer until create_passkey uses them on a later
// click. Empty means that no passkey creation is prepared.
std::optional<Json>& pending_options() {
  static std::optional<Json> options;
  return options;
}

bool confirmed(const std::string& question) { return js::global("confirm")(question).as<bool>(); }

// The shared modal, forgetting any passkey options it was opened for.
void close_security_modal() {
  close_modal();
  pending_options().reset();
}

// The common end of an action: a failure is shown, a success toasted and the session reloaded.
void after(const dash::ApiResult& result, const char* success) {
  if (!result.ok) return dash::complain(result.error);
  dash::toast(success);
  dash::load_session();
}

// Title, hint and body go into the markup as they are, so callers pass finished HTML, such as
// "&amp;" in a hint.
std::string card(const char* icon, const char* title, const char* hint, const std::string& body,
                 bool wide = false) {
  return std::string("<div class=\"card") + (wide ? " wide" : "") + "\"><div class=\"ch\">" + ic(icon) + "<b>" +
         title + "</b></div><div class=\"hint\">" + hint + "</div>" + body + "</div>";
}

// Nothing is escaped here: callers run data through e or esc first. devices_card depends on this
// to add its badge markup to a title.
std::string row(const char* icon, const std::string& title, const std::string& detail, const std::string& buttons) {
  return std::string("<div class=\"srow\"><div class=\"sic\">") + ic(icon) + "</div><div class=\"grow\"><b>" +
         title + "</b><small>" + detail + "</small></div>" + buttons + "</div>";
}

std::string passkeys_card(const Json& security) {
  std::string body;
  for (const Json& passkey : list(at(security, "passkeys"))) {
    std::string used = truthy(at(passkey, "last_used")) ? "used " + ago(at(passkey, "last_used")) : "not used yet";
    // The button carries the passkey's full_id, which security_click reads back from data-rm as
    // the id to remove.
    body += row("face", e(at(passkey, "name")), "Added " + esc(when(at(passkey, "created"))) + " · " + esc(used),
                "<button type=\"button\" class=\"btn sm dan\" data-rm=\"" + e(at(passkey, "full_id")) +
                    "\">Remove</button>");
  }
  if (body.empty()) body = "<div class=\"empty\">No passkeys yet.</div>";
  // Three cases: the PC's own dashboard points to the phone, because a passkey belongs to the web
  // address it was made on; a browser without PublicKeyCredential gets a note; the others get the
  // add button.
  if (page().meta.local) {
    body +=
        "<div class=\"hint\">Add passkeys from your phone: pair it under AI tools &amp; phone. Passkeys are tied to "
        "the web address you open there.</div>";
  } else if (js::global("PublicKeyCredential").isUndefined()) {
    body += "<div class=\"hint\">This browser doesn't support passkeys.</div>";
  } else {
    body += "<button type=\"button\" class=\"btn pri\" id=\"addpk\">" + ic("plus") + "Add passkey on this device</button>";
  }
  return card("face", "Passkeys", "Face ID, fingerprint or Windows Hello. Fastest way to unlock.", body);
}

std::string totp_card(const Json& security) {
  std::string body;
  // Set up and Replace share the id totpset, so both start the same enrolment.
  if (truthy(at(security, "totp"))) {
    body = row("key", "On", "Added " + esc(when(at(security, "totp_created"))),
               "<button type=\"button\" class=\"btn sm\" id=\"totpset\">Replace</button>"
               "<button type=\"button\" class=\"btn sm dan\" id=\"totprm\">Remove</button>");
  } else {
    body = row("key", "Not set up", "Needed to unlock a new phone the first time.",
               "<button type=\"button\" class=\"btn sm pri\" id=\"totpset\">Set up</button>");
  }
  return card("key", "Authenticator app", "6-digit codes from Google / Microsoft Authenticator or iPhone Passwords.",
              body);
}

std::string devices_card(const Json& security) {
  std::string body;
  bool others = false;
  for (const Json& session : list(at(security, "sessions"))) {
    bool current = truthy(at(session, "current"));
    // Turns true at the first session that is not this one; without such a session there is no
    // button to sign out the rest.
    others = others || !current;
    std::string title = e(at(session, "device"));
    if (current) title += " <span class=\"badge b-done\">This device</span>";
    body += row("phone", title,
                e(at(session, "method")) + " · seen " + esc(ago(at(session, "last_seen"))) + " · until " +
                    esc(when(at(session, "expires"))),
                current ? "" : "<button type=\"button\" class=\"btn sm\" data-so=\"" + e(at(session, "sid")) +
                                   "\">Sign out</button>");
  }
  if (body.empty()) body = "<div class=\"empty\">No phones or browsers signed in remotely.</div>";
  if (others) {
    body += std::string("<button type=\"button\" class=\"btn\" id=\"soall\">") +
            (page().meta.local ? "Sign out all devices" : "Sign out all other devices") + "</button>";
  }
  if (!page().meta.local) {
    body += "<button type=\"button\" class=\"btn dan\" id=\"lockme\">" + ic("lock") + "Lock this device</button>";
  }
  // Reads the lifetime from the settings and falls back to 30 while they hold no value.
  const Json& days = at(at(page().settings, "values"), "session_days");
  std::string hint = "Each stays unlocked for " + (days.is_null() ? std::string("30") : e(days)) +
                     " days (Settings → Login).";
  // card copies the hint into its result, so the pointer needs to last only for this call.
  return card("phone", "Signed-in devices", hint.c_str(), body, true);
}

std::string code_input(const char* id) {
  return std::string("<input id=\"") + id +
         "\" class=\"otp\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\" "
         "placeholder=\"000000\" aria-label=\"6-digit code\">";
}

// First half of adding a passkey. The options are fetched before the modal opens, so that its
// button can start the creation directly.
void add_passkey() {
  dash::api("/auth/passkey/register-options", Json::object(), [](dash::ApiResult result) {
    if (!result.ok) return dash::complain(result.error);
    pending_options() = std::move(result.value);
    modal("<h3>" + ic("face") + "Add a passkey</h3><div class=\"hint\">Your device will ask for Face ID, "
               "fingerprint or screen lock. The private key never leaves it.</div><label class=\"field\">Name"
               "<input id=\"pkname\" maxlength=\"40\" value=\"" + esc(dash::device_name(js::user_agent())) +
               "\"></label><button type=\"button\" class=\"btn pri big\" id=\"pkgo\">" + ic("face") +
               "Create passkey</button><div class=\"lk-err\" id=\"pkerr\"></div>");
  });
}

void create_passkey() {
  // A click without prepared options does nothing.
  if (!pending_options()) return;
  // A copy, so the request does not depend on pending_options while the device prompt is open.
  // After a failed attempt the options stay, and the button can be pressed again.
  const Json options = *pending_options();
  js::set_text("pkerr", "");
  val name_input = js::by_id("pkname");
  std::string name = name_input.isUndefined() ? "" : js::text_of(name_input["value"]);
  std::string challenge = show(at(options, "challenge"));
  // Called straight from the click, with no request in between, because browsers may demand a
  // recent user gesture for it.
  val promise = js::global("navigator")["credentials"].call<val>("create", dash::passkey_creation_request(options));
  js::settle(promise, [challenge, name](bool fulfilled, val credential) {
    if (!fulfilled || credential.isNull()) {
      // On a rejection the second argument is the error, and its name picks the message. A
      // fulfilled promise with a null credential is treated like a cancelled one.
      std::string reason = fulfilled ? "NotAllowedError" : js::text_of(credential["name"]);
      if (reason == "InvalidStateError") return js::set_text("pkerr", "This device already has a passkey here.");
      if (reason == "NotAllowedError") return js::set_text("pkerr", "Cancelled or timed out.");
      return js::set_text("pkerr", js::text_of(credential["message"]));
    }
    val response = credential["response"];
    // The challenge goes back with the answer. The two binary buffers are turned into text because
    // JSON cannot carry them.
    Json body{{"challenge", challenge},
              {"name", name},
              {"clientDataJSON", js::buffer_b64u(response["clientDataJSON"])},
              {"attestationObject", js::buffer_b64u(response["attestationObject"])}};
    dash::api("/auth/passkey/register", body, [](dash::ApiResult result) {
      // The modal stays open on failure so that the user can try again; "Cancelled" just leaves
      // the error line blank.
      if (!result.ok) return js::set_text("pkerr", result.error == "Cancelled" ? "" : result.error);
      close_security_modal();
      dash::toast("Passkey added. Next time just use Face ID.");
      dash::load_session();
    });
  });
}

void start_totp() {
  dash::api("/auth/totp/start", Json::object(), [](dash::ApiResult result) {
    if (!result.ok) return dash::complain(result.error);
    std::string uri = show(at(result.value, "uri"));
    // A phone cannot easily scan its own screen, so it is offered a link; other devices are told
    // to scan.
    bool phone = dash::on_a_phone(js::user_agent());
    std::string html = "<h3>" + ic("key") + "Set up authenticator app</h3><div class=\"hint\">" +
                       (phone ? "Tap the button to add it to your authenticator app"
                              : "Scan with Google Authenticator, Microsoft Authenticator or the iPhone camera") +
                       ", or type the key by hand.</div><div class=\"qr\" id=\"qr\"></div>";
    // The link is made only for the otpauth scheme. Any other address from the answer does not
    // become clickable.
    if (phone && uri.starts_with("otpauth://")) {
      html += "<a class=\"btn pri big\" href=\"" + esc(uri) + "\">Add to authenticator app</a>";
    }
    html += "<div class=\"card\"><small>Setup key</small><div class=\"mono\">" +
            esc(dash::grouped(show(at(result.value, "secret")))) + "</div></div><label class=\"field\">Enter the "
            "6-digit code it shows" + code_input("tcode") + "</label><div class=\"lk-err\" id=\"terr\"></div>";
    modal(html);
    // The qr element exists only once the modal is shown, so the drawing comes after it.
    js::set_html("qr", js::qr_svg(uri));
  });
}

// Runs at each input event and submits by itself at the sixth digit, so the modal needs no button.
void confirm_totp(val input) {
  std::string digits;
  for (char c : js::text_of(input["value"])) {
    // Typed or pasted "12 34-567" becomes "123456": separators are skipped and digits after the
    // sixth dropped.
    if (c >= '0' && c <= '9' && digits.size() < 6) digits += c;
  }
  // Setting a value from script fires no input event, so this does not call the function again.
  input.set("value", digits);
  if (digits.size() != 6) return;
  js::set_text("terr", "");
  dash::api("/auth/totp/confirm", Json{{"code", digits}}, [](dash::ApiResult result) {
    if (!result.ok) {
      // "locked" and "Cancelled" are not shown as code errors, but the field is emptied in these
      // cases too.
      if (result.error != "locked" && result.error != "Cancelled") js::set_text("terr", result.error);
      // Looked up again because the modal may have been closed or replaced while the request ran.
      val field = js::by_id("tcode");
      if (!field.isUndefined()) field.set("value", std::string());
      return;
    }
    close_security_modal();
    dash::toast("Authenticator app is on");
    dash::load_session();
  });
}

void remove_totp() {
  // Without a passkey the removal leaves no second step at all, so the question gives a stronger
  // warning.
  bool has_passkey = !list(at(at(page().session, "security"), "passkeys")).empty();
  if (!confirmed(has_passkey ? "Remove the authenticator app?"
                             : "Remove the authenticator? With no passkey either, anyone who passes your "
                               "Google/email sign-in can set up 2-step again, so do that right away.")) {
    return;
  }
  dash::api("/auth/totp/remove", Json::object(),
            [](dash::ApiResult result) { after(result, "Authenticator removed"); });
}

// The target is "all", "others" or the sid of a single session.
void revoke(const std::string& target) {
  dash::api("/auth/sessions/revoke", Json{{"target", target}},
            [](dash::ApiResult result) { after(result, "Signed out"); });
}

std::string attribute(const val& target, const char* name) {
  val value = target.call<val>("getAttribute", std::string(name));
  return value.isNull() ? "" : js::text_of(value);
}
}  // namespace

void render_security() {
  const Json& security = at(page().session, "security");
  dash::set_h("secwrap", passkeys_card(security) + totp_card(security) + devices_card(security));
}

// The ids and attributes are read from the target itself, without a search through its ancestors,
// so the caller must pass the button and not an icon inside it.
bool security_click(const val& target) {
  std::string id = js::text_of(target["id"]);
  if (id == "addpk") {
    add_passkey();
  } else if (id == "pkgo") {
    create_passkey();
  } else if (id == "totpset") {
    start_totp();
  } else if (id == "totprm") {
    remove_totp();
  } else if (id == "soall") {
    // The local dashboard signs out all devices; elsewhere "others" keeps the session in use.
    if (confirmed("Sign out these devices?")) revoke(page().meta.local ? "all" : "others");
  } else if (id == "lockme") {
    dash::api("/auth/logout", Json::object(),
              [](dash::ApiResult) { js::global("location").call<void>("reload"); });
  } else if (id == "mclose") {
    close_security_modal();
  } else if (target.call<bool>("hasAttribute", std::string("data-rm"))) {
    std::string passkey = attribute(target, "data-rm");
    // A declined question still returns true, because the click was this section's own.
    if (!confirmed("Remove this passkey?")) return true;
    dash::api("/auth/passkey/remove", Json{{"id", passkey}},
              [](dash::ApiResult result) { after(result, "Passkey removed"); });
  } else if (target.call<bool>("hasAttribute", std::string("data-so"))) {
    revoke(attribute(target, "data-so"));
  } else {
    return false;
  }
  return true;
}

bool security_input(const val& target) {
  // The code field is the one input handled here; others, such as the passkey name, are read when
  // their button is pressed.
  if (js::text_of(target["id"]) != "tcode") return false;
  confirm_totp(target);
  return true;
}

}  // namespace panels
