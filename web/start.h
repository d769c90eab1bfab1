// The front end's entry and its session and state loads.
#pragma once

namespace dash {

void start();
// GET the session; shows the lock screen or starts the polls.
void load_session();
// GET the state while signed in.
void load_state();

}  // namespace dash
