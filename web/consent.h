// The dialog that asks the owner whether an AI tool signing in as a connector
// may use this PC, and for how long.
#pragma once
#include "web/js.h"

namespace panels {

// Opens the dialog for the pending connector request; the request is taken, so it opens once.
void oauth_consent();
// Approves for 7 or 30 days, or denies with 0, and sends the browser back to the tool.
void oauth_decide(int days);
bool consent_click(const js::val& target);

}  // namespace panels
