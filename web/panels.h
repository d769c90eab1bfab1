// The state-driven panels (overview cards, now rendering, queue, history,
// activity, system), the job drawer, the job and worker actions and the
// panels' share of the document's delegated clicks.
#pragma once
#include <string>

#include "web/js.h"

namespace panels {

// Redraws every panel from the last /state answer.
void render_all();
// While the state cannot be read: the now card keeps its job but stops looking live.
void show_state_lost();
// Redraws the history list after a search or filter change.
void render_history();
// The delegated click handler's part for the panels; true when the click was theirs.
bool clicked(const js::val& event);
// True when the input event was the history search's.
bool input(const js::val& target);
// Opens the drawer for a job of the last state, on a later turn of the event loop.
void open_job(const std::string& id);
void close_drawer();
// A job or worker action after its question, then the state again.
void act(const std::string& action, const std::string& job_id);

}  // namespace panels
