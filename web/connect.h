// The connections page ("AI tools & phone"): loading and drawing it and its
// actions (keys, phones, pairing, notifications). A new key lives only in
// this page's memory: never in the address, the history or storage.
#pragma once
#include <string>

#include "web/js.h"

namespace panels {

// GET /connect and /push, this browser's push subscription, then draws `conn`.
void load_connect();
// Whether this page and browser can subscribe to push messages.
bool push_ok();
// The service-worker scope, "/{pc}/".
std::string scope();
void enable_push();
// The delegated click handler's part for this page; true when the click was its own.
bool connect_click(const js::val& target);

}  // namespace panels
