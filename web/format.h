// The markup and texts of the overview, queue, history and activity panels
// and the job drawer, built from the last /state answer. Pure: the browser
// parts hand in the locale date format, so the tests build these for the host.
// Every outside text (file names, ids, devices, requesters, messages) is escaped here.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/text.h"

namespace panels {

using dash::Json;

// The locale date format of a time value ("—" when falsy) and the time the state was taken.
struct Dates {
  std::function<std::string(const Json&)> when;
  double now = 0;
};

// Durations and sizes of values that may be missing: "—" unless a number.
std::string dur_of(const Json& value);
std::string bytes_of(const Json& value);

bool is_upcoming(std::string_view state);
bool is_history(std::string_view state);
bool is_cancellable(std::string_view state);
// Upcoming jobs by state rank, then oldest first; history jobs newest first.
std::vector<Json> upcoming_jobs(const Json& state);
std::vector<Json> history_jobs(const Json& state);
// The first job in state "rendering", or null.
Json rendering_job(const Json& state);

std::string badge(const Json& job);
// The job's buttons, none unless signed in.
std::string actions(const Json& job, bool signed_in);
enum class RowKind { queue, history };
std::string row(const Json& job, RowKind kind, bool signed_in, const Dates& dates);

// The history filter ("all" or a state) and the trimmed, lower-cased search text.
bool listed(const Json& job, std::string_view filter, std::string_view search);
std::string search_text(std::string_view typed);
std::string queue_list(const Json& state, bool signed_in, const Dates& dates);
std::string history_list(const Json& state, std::string_view filter, std::string_view search, bool signed_in,
                         const Dates& dates);

std::string feed(const Json& state, const Dates& dates);

// Texts of the stat cards and the header pill.
std::string worker_word(const Json& state);
std::string worker_sub(const Json& state);
std::string pill(const Json& state);
std::string upcoming_sub(const Json& state);
std::string rendered_value(const Json& state);
std::string rendered_sub(const Json& state);

// The "Now rendering" card while no job renders (its inner markup).
std::string idle_card(const Json& state);
// The pieces of the card of a rendering job.
std::string now_card_frame();  // the static layout, filled by the pieces below
std::string now_id_line(const Json& job);
std::string now_chips(const Json& job);
int percent_done(const Json& job);
std::string per_frame(const Json& job);

// One card per hand-started render, for the container `lc`.
std::string local_cards(const Json& state, bool signed_in, const std::string& base);

// The system card's rows; `local_page` is the PC's own dashboard.
std::string system_rows(const Json& state, bool local_page);
std::string short_gpu_name(const Json& state);
std::string brand_line(const Json& state);
std::string host_line(const Json& state, std::string_view page_host);

// The job drawer: its header and its body.
std::string drawer_head(const Json& job);
std::string drawer_body(const Json& job, bool signed_in, const std::string& base, const Dates& dates);

// The toast after a successful action.
std::string action_done_text(std::string_view action);
// The question asked before an action, or "" when none is asked.
std::string action_question(std::string_view action);

}  // namespace panels
