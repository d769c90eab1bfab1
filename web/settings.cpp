/*
 * Runs the settings form inside the page. The form's own controls hold the unsaved edits: drawing,
 * clicks and input end in a fresh read of those controls, which is compared with the saved values
 * in the shared page state, and the number of differences drives the save button. Saving sends
 * just those differences, then replaces the saved values with the ones in the reply and draws the
 * form again.
 */
#include "web/settings.h"

#include <vector>

#include "web/api.h"
#include "web/security.h"
#include "web/settings_view.h"
#include "web/shared.h"
#include "web/start.h"
#include "web/state.h"

namespace panels {

namespace {
using dash::at;
using dash::Json;
using js::val;

const Json& saved_values() { return at(dash::page().settings, "values"); }

// The form's controls as the page holds them now.
std::vector<FormControl> form_controls() {
  std::vector<FormControl> controls;
  val form = js::by_id("setform");
  // Without a form in the page the list stays empty, so there are 0 changes and nothing to save.
  if (form.isUndefined()) return controls;
  val elements = form.call<val>("querySelectorAll", std::string("[data-k]"));
  int count = elements["length"].as<int>();
  for (int i = 0; i < count; ++i) {
    val element = elements[i];
    FormControl control;
    control.key = js::text_of(element["dataset"]["k"]);
    control.kind = js::text_of(element["dataset"]["t"]);
    // A switch is a button without a value of its own; this class is its state.
    control.on = element["classList"].call<bool>("contains", std::string("on"));
    control.value = js::text_of(element["value"]);
    controls.push_back(std::move(control));
  }
  return controls;
}

Json changes() { return settings_changes(form_controls(), saved_values()); }

bool in_form(const val& target) {
  val form = js::by_id("setform");
  return !form.isUndefined() && form.call<bool>("contains", target);
}
}  // namespace

void render_settings(const Json* values) {
  const Json& settings = dash::page().settings;
  if (!settings.is_object()) return;
  // Shown and saved values go in separately, so defaults loaded over other saved values count as
  // unsaved changes.
  js::set_html("setform", settings_form(at(settings, "schema"), values ? *values : saved_values(), saved_values()));
  dirty();
}

void dirty() {
  size_t count = changes().size();
  val button = js::by_id("setsave");
  if (!button.isUndefined()) {
    button.set("disabled", count == 0);
    button.set("textContent", save_label(count));
  }
  js::set_text("seterr", "");
}

void save_settings() {
  Json changed = changes();
  if (changed.empty()) return;
  // The browser's confirm box blocks until answered; a refusal sends nothing and leaves the edits
  // in the form.
  if (turns_approval_off(changed) &&
      !js::global("confirm")(std::string("Turn off approval? Jobs from Codex will start rendering without asking you."))
           .as<bool>()) {
    return;
  }
  dash::api("/settings", Json{{"changes", changed}}, [](dash::ApiResult result) {
    if (!result.ok) {
      if (result.error != "locked" && result.error != "Cancelled") js::set_text("seterr", result.error);
      return;
    }
    // Must come before the redraw, which takes the saved values from here.
    dash::page().settings["values"] = at(result.value, "values");
    render_settings();
    render_security();  // it names the sign-in lifetime
    dash::toast("Settings saved");
    dash::load_state();
  });
}

// A switch outside the form yields false, leaving the event to other handlers. Loading the
// defaults only redraws the form.
bool settings_click(const val& target) {
  std::string id = js::text_of(target["id"]);
  if (id == "setsave") {
    save_settings();
  } else if (id == "setreset") {
    Json defaults = default_values(at(dash::page().settings, "schema"));
    render_settings(&defaults);
  } else if (target["classList"].call<bool>("contains", std::string("tog")) && in_form(target)) {
    js::toggle_class(target, "on", !target["classList"].call<bool>("contains", std::string("on")));
    dirty();
  } else {
    return false;
  }
  return true;
}

bool settings_input(const val& target) {
  if (!in_form(target)) return false;
  dirty();
  return true;
}

}  // namespace panels
