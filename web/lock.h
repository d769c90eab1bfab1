// The lock screen: unlocking with a passkey or a six-digit code, a new
// device's first factor, and the re-verify prompt that security changes need.
#pragma once
#include <functional>

#include "web/js.h"
#include "web/text.h"

namespace dash {

enum class LockKind { unlock, reverify };

// Shows the lock screen; for a re-verify, `done` gets true after a successful
// unlock and false on Cancel (a newer re-verify replaces an older waiter, which gets false).
void show_lock(LockKind kind, std::function<void(bool)> done = {});
// The delegated handlers' part for the lock screen; true when the event was its own.
bool lock_click(const js::val& target);
bool lock_input(const js::val& target);
// The WebAuthn create request for passkey creation options as the worker gave them.
js::val passkey_creation_request(const Json& options);

}  // namespace dash
