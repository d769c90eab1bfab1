// The security page: passkeys, the authenticator app and the signed-in
// devices, drawn from the session's security overview, and their actions.
#pragma once
#include "web/js.h"

namespace panels {

// Draws the three cards into `secwrap` from the last session and settings.
void render_security();
// The delegated handlers' part for this page; true when the event was its own.
bool security_click(const js::val& target);
bool security_input(const js::val& target);

}  // namespace panels
