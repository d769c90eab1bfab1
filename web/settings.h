// The settings page: the form drawn from the worker's schema, the count of
// unsaved changes on its save button, saving only what changed, and loading
// the defaults into the form.
#pragma once
#include "web/js.h"
#include "web/text.h"

namespace panels {

// Draws the form with these values (by default the saved ones) and refreshes
// the save button; nothing before the settings are loaded.
void render_settings(const dash::Json* values = nullptr);
// Refreshes the save button from the form's changes and clears the error line.
void dirty();
void save_settings();
// The delegated handlers' part for the settings page; true when the event was its own.
bool settings_click(const js::val& target);
bool settings_input(const js::val& target);

}  // namespace panels
