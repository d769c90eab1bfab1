/*
 * Turns the state JSON into the HTML and short texts of the job lists, the cards, the activity
 * feed, the system table and the job drawer. The list builders first pick and sort jobs by their
 * state name, then render each one through row, which in turn uses badge and actions. Nothing is
 * kept between calls: clock and locale come in through Dates, and signed_in decides whether action
 * buttons appear. Some functions return markup and others plain text, so check which one applies
 * before escaping a result or inserting it.
 */
#include "web/format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace panels {

using dash::at;
using dash::e;
using dash::esc;
using dash::ic;
using dash::list;
using dash::num;
using dash::show;
using dash::truthy;

namespace {
// Rounds to the given number of decimals: 2.46 with 1 gives "2.5". snprintf cuts the text at the
// buffer's size, so a huge number cannot write past it.
std::string fixed(double value, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A whole number as text, without a decimal point (JSON numbers may come as doubles).
std::string whole(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    // 24.0 passes the floor test and prints as "24"; 2.5, infinities and NaN do not and go to show
    // instead.
    if (std::isfinite(number) && number == std::floor(number)) return fixed(number, 0);
  }
  return show(value);
}

std::string state_of(const Json& job) { return show(at(job, "state")); }

// True for a JSON false only. A missing value, null or 0 does not count, unlike with a negated
// truthy.
bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

const Json& worker(const Json& state) { return at(state, "worker"); }
// The worker counts as enabled unless the state says false outright, so a state without worker
// data does not read as paused.
bool worker_enabled(const Json& state) { return !is_false(at(worker(state), "enabled")); }

// The position in the list is both the sort order and the membership test: "queued" gives 1, a
// state not listed gives -1. A new state needs a place in the list and a higher loop bound.
int upcoming_rank(std::string_view state) {
  static const std::string_view order[] = {"awaiting_approval", "queued", "validating", "uploading"};
  for (int rank = 0; rank < 4; ++rank) {
    if (order[rank] == state) return rank;
  }
  return -1;
}

// The time by which history is sorted; a job without a finish time is placed by its last update.
double finished_or_updated(const Json& job) {
  const Json& finished = at(job, "finished");
  return truthy(finished) ? num(finished) : num(at(job, "updated"));
}

size_t count_awaiting(const std::vector<Json>& upcoming) {
  return static_cast<size_t>(std::count_if(upcoming.begin(), upcoming.end(), [](const Json& job) {
    return state_of(job) == "awaiting_approval";
  }));
}

// The 8 is the length of the prefix; an address with another scheme is returned whole.
std::string without_https(const std::string& url) { return url.starts_with("https://") ? url.substr(8) : url; }

// Changes ASCII letters only, so accented letters keep their case and match only as typed.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Leaves the same characters alone as JavaScript's encodeURIComponent and encodes the rest byte by
// byte, so a UTF-8 letter becomes several escapes.
std::string url_component(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes must be unsigned: a negative char would give a negative index into the hex table.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high four bits come first: a slash is 0x2F, so the digits are hex[2] and hex[15],
      // giving %2F.
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

std::string frames_span(const Json& job) {
  std::string span = "f" + whole(at(job, "frame_start"));
  // The end is added only when it differs: frames 1 to 24 give "f1–24", a single frame 5 gives
  // "f5".
  if (at(job, "frame_end") != at(job, "frame_start")) span += "–" + whole(at(job, "frame_end"));
  return span;
}

// Inserts all three texts as they are; row escapes the job's own texts before passing them in.
std::string cell(const char* name, const std::string& top, const std::string& sub) {
  return std::string("<div class=\"") + name + "\"><b>" + top + "</b><small>" + sub + "</small></div>";
}

// Only the id is escaped, so the other arguments must be literals. The action and id travel in
// data attributes for the click code to read.
std::string button(const char* classes, const char* action, const std::string& id, const char* icon,
                   const char* label) {
  return std::string("<button type=\"button\" class=\"btn") + (*classes ? " " : "") + classes +
         "\" data-act=\"" + action + "\" data-id=\"" + esc(id) + "\">" + ic(icon) + label + "</button>";
}

bool local_paused(const Json& entry) { return truthy(at(entry, "pause_asked")); }
// Anything not finished, stopped or asked to pause counts as rendering, including an entry with an
// unknown or missing state.
bool local_rendering(const Json& entry) {
  std::string state = state_of(entry);
  return state != "finished" && state != "stopped" && !local_paused(entry);
}
}  // namespace

// Only a value that is not a number becomes a dash; a 0 is still formatted as a duration.
std::string dur_of(const Json& value) { return value.is_number() ? dash::dur(value.get<double>()) : "—"; }
std::string bytes_of(const Json& value) { return value.is_number() ? dash::bytes(value.get<double>()) : "—"; }

bool is_upcoming(std::string_view state) { return upcoming_rank(state) >= 0; }
// A state found neither here nor in upcoming_rank, such as "rendering", appears in neither job
// list; rendering_job looks that one up.
bool is_history(std::string_view state) {
  return state == "done" || state == "failed" || state == "cancelled" || state == "rejected" || state == "expired";
}
// A job awaiting approval is left out because actions offers Reject for it instead.
bool is_cancellable(std::string_view state) {
  return state == "queued" || state == "uploading" || state == "validating" || state == "rendering";
}

std::vector<Json> upcoming_jobs(const Json& state) {
  std::vector<Json> jobs;
  for (const Json& job : list(at(state, "jobs"))) {
    if (is_upcoming(state_of(job))) jobs.push_back(job);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) {
    // Rank decides first and age second, oldest first. A queued job created at 50 comes before an
    // uploading one created at 10, because rank 1 is below rank 3. Equal jobs keep the order of
    // the state.
    int rank_a = upcoming_rank(state_of(a)), rank_b = upcoming_rank(state_of(b));
    if (rank_a != rank_b) return rank_a < rank_b;
    return num(at(a, "created")) < num(at(b, "created"));
  });
  return jobs;
}

std::vector<Json> history_jobs(const Json& state) {
  std::vector<Json> jobs;
  for (const Json& job : list(at(state, "jobs"))) {
    if (is_history(state_of(job))) jobs.push_back(job);
  }
  // Newest first, the reverse of the upcoming list.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Json& a, const Json& b) { return finished_or_updated(a) > finished_or_updated(b); });
  return jobs;
}

// Returns a copy of the first rendering job, or a null Json when there is none, which worker_word
// tests with is_null.
Json rendering_job(const Json& state) {
  for (const Json& job : list(at(state, "jobs"))) {
    if (state_of(job) == "rendering") return job;
  }
  return Json();
}

std::string badge(const Json& job) {
  static const std::pair<std::string_view, const char*> labels[] = {
      {"done", "Done"},
      {"rendering", "Rendering"},
      {"queued", "Queued"},
      {"awaiting_approval", "Needs approval"},
      {"uploading", "Uploading"},
      {"validating", "Checking scene"},
      {"failed", "Failed"},
      {"cancelled", "Cancelled"},
      {"rejected", "Rejected"},
      {"expired", "Expired"}};
  std::string state = state_of(job);
  // An unknown state shows its own escaped name, so a state added on the server still gets a
  // readable badge.
  std::string label = esc(state);
  for (const auto& [name, text] : labels) {
    if (name == state) label = text;
  }
  std::string dot = state == "rendering" ? "<i class=\"dot\" style=\"background:#0d1300\"></i>" : "";
  std::string suffix;
  if (state == "queued" && truthy(at(job, "queue_pos"))) suffix = " #" + e(at(job, "queue_pos"));
  if (state == "uploading") {
    // The lower limit of 1 keeps a size of 0 from dividing by zero. Rounding down means 999 of
    // 1000 bytes reads 99%, and 100% appears only once all bytes are in.
    double share = std::floor(num(at(job, "received")) * 100 / std::max(num(at(job, "size")), 1.0));
    suffix = " " + fixed(share, 0) + "%";
  }
  return "<span class=\"badge b-" + esc(state) + "\">" + dot + label + suffix + "</span>";
}

// Returns an empty text when there is nothing to press, as for finished jobs or a viewer who is
// not signed in; callers use that to leave out the button area.
std::string actions(const Json& job, bool signed_in) {
  if (!signed_in) return "";
  std::string state = state_of(job), id = show(at(job, "id")), html;
  if (state == "awaiting_approval") {
    html += button("pri", "approve", id, "ok", "Approve");
    html += button("", "reject", id, "x", "Reject");
  }
  if (is_cancellable(state)) html += button("dan", "cancel", id, "stop", "Cancel");
  return html;
}

// Both kinds share the badge and name cells. The third and fourth cells differ: a queue row tells
// what was sent and when, a history row what was rendered and when it ended.
std::string row(const Json& job, RowKind kind, bool signed_in, const Dates& dates) {
  std::string html = "<div class=\"row\" data-id=\"" + e(at(job, "id")) + "\"><div class=\"c1\">" + badge(job) + "</div>";
  html += cell("c2", e(at(job, "filename")),
               e(at(job, "id")) + " · " + e(at(job, "res")) + " · " + esc(whole(at(job, "samples"))) + " spp · " +
                   esc(frames_span(job)));
  const Json& requester = at(job, "requester");
  if (kind == RowKind::queue) {
    const Json& scene = at(job, "scene");
    // Until the job has a scene object, its note takes the place of the object count and camera.
    std::string sub = scene.is_object() ? esc(whole(at(scene, "objects"))) + " objects · camera " +
                                              (truthy(at(scene, "has_camera")) ? "yes" : "no")
                                        : e(at(job, "note"));
    // Read as a number only to choose between "frame" and "frames"; the count itself is printed by
    // whole.
    double frames = num(at(job, "frames_total"));
    html += cell("c3", bytes_of(at(job, "size")) + " · " + esc(whole(at(job, "frames_total"))) + " frame" +
                           (frames > 1 ? "s" : ""),
                 sub);
    html += cell("c4", "sent " + dash::ago(num(at(job, "created")), dates.now), e(requester));
  } else {
    const Json& average = at(job, "avg_frame");
    // An average that is missing or 0 gives way to the error text, so a job that failed before its
    // first frame shows the reason here.
    std::string sub = average.is_number() && average.get<double>() > 0 ? fixed(average.get<double>(), 1) + " s/frame"
                                                                       : e(at(job, "error"));
    html += cell("c3",
                 esc(whole(at(job, "frames_done"))) + "/" + esc(whole(at(job, "frames_total"))) + " frames · " +
                     dur_of(at(job, "elapsed")),
                 sub);
    const Json& finished = at(job, "finished");
    // Falls back in the same way as finished_or_updated, so the time shown is the one the list is
    // sorted by. Change both together.
    html += cell("c4", esc(dates.when(truthy(finished) ? finished : at(job, "updated"))), e(requester));
  }
  std::string buttons = actions(job, signed_in);
  if (!buttons.empty()) {
    html += "<div class=\"c5\" style=\"grid-column:1/-1;display:flex;flex-wrap:wrap;gap:8px\">" + buttons + "</div>";
  }
  return html + "</div>";
}

// Trims and lowercases what was typed: "  Shot 01 " has its first character at 2 and its last at
// 8, so 7 characters remain and become "shot 01". Text of blanks only gives an empty search.
std::string search_text(std::string_view typed) {
  size_t first = typed.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  size_t last = typed.find_last_not_of(" \t\r\n\f\v");
  return lower(std::string(typed.substr(first, last - first + 1)));
}

// The filter is "all" or an exact state name. The search must already have gone through
// search_text, since only the job's texts are lowercased here, and a capital letter in it would
// never match.
bool listed(const Json& job, std::string_view filter, std::string_view search) {
  if (filter != "all" && filter != state_of(job)) return false;
  if (search.empty()) return true;
  std::string haystack =
      lower(show(at(job, "filename")) + " " + show(at(job, "id")) + " " + show(at(job, "error")));
  return haystack.find(search) != std::string::npos;
}

std::string queue_list(const Json& state, bool signed_in, const Dates& dates) {
  std::string html;
  for (const Json& job : upcoming_jobs(state)) html += row(job, RowKind::queue, signed_in, dates);
  if (html.empty()) return "<div class=\"empty\">No upcoming jobs. New submissions appear here for approval.</div>";
  return html;
}

std::string history_list(const Json& state, std::string_view filter, std::string_view search, bool signed_in,
                         const Dates& dates) {
  std::vector<Json> jobs = history_jobs(state);
  // Tested before filtering, so an empty history and a filter that hides everything get different
  // messages.
  if (jobs.empty()) return "<div class=\"empty\">Finished jobs will be listed here.</div>";
  std::string html;
  for (const Json& job : jobs) {
    if (listed(job, filter, search)) html += row(job, RowKind::history, signed_in, dates);
  }
  if (html.empty()) return "<div class=\"empty\">No jobs match this filter.</div>";
  return html;
}

std::string feed(const Json& state, const Dates& dates) {
  std::string html;
  for (const Json& item : list(at(state, "activity"))) {
    std::string msg = show(at(item, "msg"));
    std::string text = esc(msg);
    // Looks for "job " followed by 16 lowercase hex digits, 4 + 16 = 20 characters. The length
    // test must come first, because the iterators below reach up to position 20.
    bool names_job = msg.size() >= 20 && msg.starts_with("job ") &&
                     std::all_of(msg.begin() + 4, msg.begin() + 20, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (names_job) {
      // The name starts out as the id, so a message about a job that has left the list still names
      // something.
      std::string id = msg.substr(4, 16), name = id;
      for (const Json& job : list(at(state, "jobs"))) {
        if (show(at(job, "id")) == id) name = show(at(job, "filename"));
      }
      // The id needs no escaping here because the test above allowed only hex digits; the file
      // name and the rest of the message do.
      text = "<b>" + esc(name) + "</b> <span style=\"color:var(--tx3)\">" + id.substr(0, 6) + "</span>" +
             esc(msg.substr(20));
    }
    html += "<div><time>" + esc(dates.when(at(item, "t"))) + "</time><span>" + text + "</span></div>";
  }
  if (html.empty()) return "<div style=\"color:var(--tx3)\">No activity yet.</div>";
  return html;
}

// Paused is checked first, so a paused worker with a job still rendering reads "Paused".
std::string worker_word(const Json& state) {
  if (!worker_enabled(state)) return "Paused";
  return rendering_job(state).is_null() ? "Online" : "Rendering";
}

std::string worker_sub(const Json& state) {
  const Json& w = worker(state);
  if (!worker_enabled(state)) {
    return show(at(w, "off_by")) == "admin" ? "Switched off by admin CLI" : "Paused from dashboard";
  }
  return std::string(truthy(at(w, "approval_required")) ? "Approval on" : "Auto-approve on") + " · up " +
         dur_of(at(w, "uptime"));
}

std::string pill(const Json& state) {
  // worker_word returns one of three fixed words, so it goes in unescaped.
  return std::string("<i class=\"dot ") + (worker_enabled(state) ? "g" : "a") + "\"></i>" + worker_word(state);
}

// Jobs waiting for approval take precedence over the rest, since they need the owner to act; the
// others are summed up as "In line".
std::string upcoming_sub(const Json& state) {
  std::vector<Json> upcoming = upcoming_jobs(state);
  size_t awaiting = count_awaiting(upcoming);
  if (awaiting) return std::to_string(awaiting) + " waiting for approval";
  return upcoming.empty() ? "Nothing waiting" : "In line";
}

// Returns markup, so the result must not be escaped again.
std::string rendered_value(const Json& state) {
  return esc(whole(at(at(state, "stats"), "frames"))) + "<small>frames</small>";
}

std::string rendered_sub(const Json& state) {
  const Json& stats = at(state, "stats");
  std::string text = whole(at(stats, "done")) + " jobs · " + dur_of(at(stats, "render_seconds")) + " GPU time";
  const Json& success = at(stats, "success");
  // success is a share of 1: 0.957 becomes 95.7 and prints as "96% ok". Without a number the part
  // is left out.
  if (success.is_number()) text += " · " + fixed(std::round(success.get<double>() * 100), 0) + "% ok";
  return esc(text);
}

// Picks one line of explanation in a fixed order: paused worker, queued job, jobs awaiting
// approval, nothing to do. A queued job is named even when others wait for approval, although
// those sort first in upcoming.
std::string idle_card(const Json& state) {
  bool local_busy = false;
  for (const Json& entry : list(at(state, "local"))) local_busy = local_busy || local_rendering(entry);
  std::string line;
  std::vector<Json> upcoming = upcoming_jobs(state);
  // upcoming is sorted, so this finds the oldest queued job.
  auto queued = std::find_if(upcoming.begin(), upcoming.end(),
                             [](const Json& job) { return state_of(job) == "queued"; });
  size_t awaiting = count_awaiting(upcoming);
  const Json& schedule = at(state, "schedule");
  if (!worker_enabled(state)) {
    line = "Worker is paused. New jobs are refused.";
  } else if (queued != upcoming.end()) {
    std::string name = show(at(*queued, "filename"));
    // The render hours hold a job back only when the schedule is enabled and closed; a disabled
    // schedule counts as open.
    if (truthy(at(schedule, "open")) || !truthy(at(schedule, "enabled"))) {
      line = "Starting " + name + "…";
    } else {
      std::string start = dash::hh(num(at(schedule, "start")));
      line = "Outside render hours (" + start + "–" + dash::hh(num(at(schedule, "end"))) + "). " + name +
             " starts at " + start + ".";
    }
  } else if (awaiting) {
    line = std::to_string(awaiting) + " job" + (awaiting == 1 ? "" : "s") + " waiting for your approval.";
  } else {
    line = "Waiting for jobs from Codex Cloud.";
  }
  // line is plain text up to here and may hold a file name, so it is escaped once on insertion. A
  // running local render changes the heading, as the GPU is then not idle.
  return "<div class=\"idle\" style=\"display:flex;align-items:center;gap:14px\">"
         "<div class=\"ring\" style=\"display:grid;place-items:center;width:44px;height:44px;flex:none;"
         "border-radius:50%;border:1px solid var(--line);color:var(--tx2)\">" +
         ic("gpu") + "</div><div style=\"min-width:0\"><b style=\"display:block\">" +
         (local_busy ? "No remote job" : "GPU idle") + "</b><small style=\"color:var(--tx3)\">" + esc(line) +
         "</small></div></div>";
}

// A fixed skeleton without job data: the n- ids mark the places to fill, the values start as
// dashes and the image is hidden behind the placeholder text. Renaming an id breaks whatever fills
// it.
std::string now_card_frame() {
  auto value = [](const char* label, const char* id) {
    return std::string("<div><span>") + label + "</span><b id=\"" + id + "\">—</b></div>";
  };
  return "<div style=\"display:grid;grid-template-columns:repeat(auto-fit,minmax(240px,1fr));gap:18px\">"
         "<div style=\"min-width:0\">"
         "<div style=\"display:flex;flex-wrap:wrap;justify-content:space-between;gap:10px;align-items:flex-start\">"
         "<div style=\"min-width:0;max-width:100%\"><b id=\"n-f\" style=\"display:block;font-size:16px;"
         "overflow:hidden;text-overflow:ellipsis;white-space:nowrap\"></b>"
         "<small id=\"n-id\" style=\"display:block;color:var(--tx3);overflow-wrap:anywhere\"></small></div>"
         "<div id=\"n-act\" style=\"display:flex;gap:8px\"></div></div>"
         "<div id=\"n-ch\" style=\"display:flex;flex-wrap:wrap;gap:6px;margin-top:10px\"></div>"
         "<div style=\"display:flex;align-items:baseline;gap:10px;margin-top:12px\">"
         "<b id=\"n-pct\" style=\"font-size:28px\"></b><span id=\"n-fr\" style=\"color:var(--tx2)\"></span></div>"
         "<div class=\"bar\"><i id=\"n-bar\"></i></div>"
         "<div class=\"kv\" style=\"margin-top:10px\">" +
         value("Elapsed", "n-el") + value("Per frame", "n-pf") + value("Time left", "n-eta") +
         value("Output", "n-out") +
         "</div></div>"
         "<div style=\"position:relative;min-height:140px;border-radius:12px;background:#07090b;overflow:hidden\">"
         "<span id=\"n-live\" class=\"badge b-rendering\" style=\"position:absolute;top:8px;left:8px\">Live</span>"
         "<div id=\"n-ph\" style=\"display:flex;flex-direction:column;align-items:center;justify-content:center;"
         "gap:8px;height:100%;min-height:140px;padding:16px;color:var(--tx3);text-align:center\">" +
         ic("film") +
         "First frame appears here when it finishes</div>"
         "<img id=\"n-img\" alt=\"Latest rendered frame\" hidden style=\"display:block;width:100%;height:auto\">"
         "</div></div>";
}

// The result is already escaped and is to be inserted as markup.
std::string now_id_line(const Json& job) {
  std::string line = show(at(job, "id"));
  // The device the render really runs on, as the job's progress names it.
  if (truthy(at(job, "device"))) line += " · " + show(at(job, "device"));
  return esc(line);
}

std::string now_chips(const Json& job) {
  auto chip = [](const std::string& text) {
    return "<span class=\"chip\" style=\"padding:3px 9px;border-radius:999px;border:1px solid var(--line);"
           "color:var(--tx2);font-size:12px\">" +
           esc(text) + "</span>";
  };
  // Both ends of the range are always shown here, unlike in frames_span: a single frame 5 reads
  // "frames 5–5".
  return chip(show(at(job, "res"))) + chip(whole(at(job, "samples")) + " spp") +
         chip("frames " + whole(at(job, "frame_start")) + "–" + whole(at(job, "frame_end"))) + chip("PNG");
}

int percent_done(const Json& job) {
  // A total of 0 or none is divided as 1. The result is rounded to the nearest whole, so 2 of 3
  // frames give 67 and 199 of 200 already give 100.
  double share = num(at(job, "frames_done")) * 100 / std::max(num(at(job, "frames_total")), 1.0);
  return static_cast<int>(std::lround(share));
}

std::string per_frame(const Json& job) {
  const Json& average = at(job, "avg_frame");
  // An average of 0 counts as not known yet and shows a dash.
  return average.is_number() && average.get<double>() > 0 ? fixed(average.get<double>(), 1) + " s" : "—";
}

// Draws one card for each entry of the state's local list. base is the path in front of the
// preview image's address.
std::string local_cards(const Json& state, bool signed_in, const std::string& base) {
  std::string html;
  for (const Json& entry : list(at(state, "local"))) {
    std::string status = state_of(entry);
    bool paused = local_paused(entry);
    // Finished and stopped are tested before paused, so an entry that ended after a pause was
    // asked does not read "Paused".
    std::string word = status == "finished" ? "Finished" : status == "stopped" ? "Stopped" : paused ? "Paused" : "Rendering";
    std::string bar;
    // Without a total there is no share to work out, so both the percentage and the bar are left
    // out.
    if (truthy(at(entry, "frames_total"))) {
      int share = percent_done(entry);
      word += " · " + std::to_string(share) + "%";
      bar = std::string("<div class=\"bar") + (paused ? " a" : "") + "\"><i style=\"width:" + std::to_string(share) +
            "%\"></i></div>";
    }
    std::vector<std::string> details;
    details.push_back(truthy(at(entry, "frames_total"))
                          ? whole(at(entry, "frames_done")) + " / " + whole(at(entry, "frames_total")) + " frames"
                          : "Frame count unknown");
    if (num(at(entry, "avg_frame")) > 0) details.push_back(fixed(num(at(entry, "avg_frame")), 0) + " s per frame");
    // The time left is dropped during a pause, when it would not be running down.
    if (!paused && at(entry, "eta").is_number()) details.push_back("about " + dur_of(at(entry, "eta")) + " left");
    std::string joined;
    // The separator goes in front of every part but the first, so the line neither starts nor ends
    // with a dot.
    for (const auto& detail : details) joined += (joined.empty() ? "" : " · ") + detail;
    std::string id = show(at(entry, "id"));
    html += "<div class=\"card\" style=\"margin-top:10px;display:flex;flex-wrap:wrap;gap:14px;align-items:center\">"
            "<div style=\"flex:1;min-width:0\"><b style=\"display:block;overflow:hidden;text-overflow:ellipsis\">" +
            e(at(entry, "title")) + "</b><div style=\"color:var(--tx2);font-size:12px\">" + esc(word) + "</div>" + bar +
            "<small style=\"color:var(--tx3)\">" + esc(joined) + "</small></div>";
    if (truthy(at(entry, "has_preview"))) {
      // The k value is the number of finished frames. It changes the address whenever a frame is
      // done, so the browser loads the new picture instead of showing the cached one.
      html += "<img src=\"" + esc(base + "/local-frame/" + url_component(id) + "?k=" + whole(at(entry, "frames_done"))) +
              "\" alt=\"Latest frame\" width=\"160\" style=\"max-width:100%;border-radius:8px\">";
    }
    if (truthy(at(entry, "stoppable")) && signed_in) {
      // One button at a time: a paused entry offers Resume, any other stoppable entry Pause.
      // Pausing follows pause_asked, so the button turns as soon as the request is recorded.
      html += paused ? button("pri", "local_resume", id, "bolt", "Resume") : button("", "local_pause", id, "stop", "Pause");
    }
    html += "</div>";
  }
  return html;
}

std::string short_gpu_name(const Json& state) {
  std::string name = show(at(at(state, "gpu"), "name"));
  constexpr std::string_view prefix = "NVIDIA GeForce ";
  // Shortens the name only when it begins with this exact prefix; other names stay whole.
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

std::string system_rows(const Json& state, bool local_page) {
  const Json& gpu = at(state, "gpu");
  const Json& disk = at(state, "disk");
  const Json& schedule = at(state, "schedule");
  const Json& relay = at(state, "relay");
  // Only an outright false blanks the GPU rows. brand_line is stricter and adds the GPU name only
  // when ok is truthy.
  bool gpu_unreadable = is_false(at(gpu, "ok"));
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("GPU", gpu_unreadable ? "—" : short_gpu_name(state));
  rows.emplace_back("Driver", gpu_unreadable ? "—" : show(at(gpu, "driver")));
  const Json& power = at(gpu, "power_limit");
  // A limit of 0 or none shows a dash instead of "0 W".
  rows.emplace_back("Power limit",
                    gpu_unreadable || !truthy(power) ? "—" : fixed(std::round(num(power)), 0) + " W");
  rows.emplace_back("Disk free", bytes_of(at(disk, "free")) + " / " + bytes_of(at(disk, "total")));
  rows.emplace_back("Job files", bytes_of(at(disk, "jobs_bytes")));
  std::string apps;
  for (const Json& app : list(at(gpu, "other_apps"))) apps += (apps.empty() ? "" : ", ") + show(app);
  rows.emplace_back("Other GPU apps", apps.empty() ? "none seen" : apps);
  // Shows the hours only when the schedule is enabled, since they have no effect otherwise.
  rows.emplace_back("Render hours", truthy(at(schedule, "enabled"))
                                        ? dash::hh(num(at(schedule, "start"))) + "–" + dash::hh(num(at(schedule, "end"))) +
                                              " (" + (truthy(at(schedule, "open")) ? "open now" : "closed now") + ")"
                                        : "Any time");
  rows.emplace_back("Approval", truthy(at(worker(state), "approval_required")) ? "Every job" : "Auto-approve");
  // A relay object means the relay is set up, even if it is not connected: the API row then shows
  // its address and the Relay row "reconnecting…".
  bool has_relay = relay.is_object();
  rows.emplace_back("API", has_relay ? without_https(show(at(relay, "url"))) + "/v1" : "local only");
  rows.emplace_back("Relay", !has_relay ? "off" : truthy(at(relay, "connected")) ? "connected" : "reconnecting…");
  rows.emplace_back("This view", local_page ? "PC (trusted)" : "Remote, unlocked");
  std::string html;
  // The only place where the rows are escaped, so the values collected above must stay plain text.
  for (const auto& [label, value] : rows) html += "<div><span>" + esc(label) + "</span><b>" + esc(value) + "</b></div>";
  return html;
}

// Returns plain, unescaped text, as host_line does; escape it before putting it into markup.
std::string brand_line(const Json& state) {
  std::string line = show(at(state, "pc"));
  if (truthy(at(at(state, "gpu"), "ok"))) line += " · " + short_gpu_name(state);
  return line;
}

std::string host_line(const Json& state, std::string_view page_host) {
  const Json& relay = at(state, "relay");
  // Without a relay the host this page was opened from is shown instead.
  return relay.is_object() ? without_https(show(at(relay, "url"))) : std::string(page_host);
}

std::string drawer_head(const Json& job) {
  return badge(job) + "<b class=\"fname\" style=\"flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;"
                      "white-space:nowrap\">" +
         e(at(job, "filename")) + "</b><small class=\"idl\" style=\"color:var(--tx3)\">" + e(at(job, "id")) +
         "</small><button type=\"button\" class=\"x\" data-close aria-label=\"Close\">" + ic("x") + "</button>";
}

// Collects the details as plain label and value pairs and escapes them all in the loop at the end.
// The order on screen is buttons, preview, problems, details, log.
std::string drawer_body(const Json& job, bool signed_in, const std::string& base, const Dates& dates) {
  auto when_or_dash = [&](const char* key) {
    const Json& value = at(job, key);
    // Used for steps a job may not have reached; the submission time below goes straight to
    // dates.when.
    return truthy(value) ? dates.when(value) : std::string("—");
  };
  std::vector<std::pair<std::string, std::string>> details;
  details.emplace_back("Settings", show(at(job, "res")) + " · " + whole(at(job, "samples")) + " samples");
  details.emplace_back("Frames", whole(at(job, "frame_start")) + "–" + whole(at(job, "frame_end")) + " (" +
                                     whole(at(job, "frames_done")) + "/" + whole(at(job, "frames_total")) + " done)");
  details.emplace_back("File", bytes_of(at(job, "size")) + " · SHA-256 " +
                                   (truthy(at(job, "sha_ok")) ? "verified" : "pending"));
  std::string submitted = dates.when(at(job, "created"));
  if (truthy(at(job, "requester"))) submitted += " by " + show(at(job, "requester"));
  details.emplace_back("Submitted", submitted);
  details.emplace_back("Approved", when_or_dash("approved_at"));
  details.emplace_back("Started", when_or_dash("started"));
  details.emplace_back("Finished", when_or_dash("finished"));
  details.emplace_back("Render time", dur_of(at(job, "elapsed")));
  const Json& average = at(job, "avg_frame");
  details.emplace_back("Per frame", average.is_number() && average.get<double>() > 0
                                        ? fixed(average.get<double>(), 2) + " s avg"
                                        : "—");
  details.emplace_back("Output", bytes_of(at(job, "out_bytes")));
  details.emplace_back("Device", truthy(at(job, "device")) ? show(at(job, "device")) : "—");
  const Json& scene = at(job, "scene");
  // The scene row appears only once the job has a scene object.
  if (scene.is_object()) {
    details.emplace_back("Scene", show(at(scene, "scene")) + " · " + whole(at(scene, "objects")) + " objects · " +
                                      whole(at(scene, "images")) + " images · camera " +
                                      (truthy(at(scene, "has_camera")) ? "yes" : "no"));
  }
  if (truthy(at(job, "error"))) details.emplace_back("Error", show(at(job, "error")));

  std::string id = show(at(job, "id")), state = state_of(job);
  std::string buttons;
  // An ended job with at least one finished frame can be downloaded, so a job cancelled after 3 of
  // 10 frames still offers those 3. This link does not depend on signed_in.
  if (truthy(at(job, "frames_done")) && (state == "done" || state == "failed" || state == "cancelled")) {
    buttons += "<a class=\"btn pri\" href=\"" + esc(base + "/download/" + id) + "\" download>" + ic("film") +
               "Download frames (.zip)</a>";
  }
  buttons += actions(job, signed_in);
  std::string html;
  if (!buttons.empty()) html += "<div style=\"display:flex;flex-wrap:wrap;gap:8px\">" + buttons + "</div>";
  if (truthy(at(job, "has_preview"))) {
    // As with the local previews, the finished frame count in k makes the browser fetch the
    // picture again after each frame.
    html += "<img src=\"" + esc(base + "/frame/" + id + "?k=" + whole(at(job, "frames_done"))) +
            "\" alt=\"Latest frame\" style=\"display:block;max-width:100%;border-radius:10px\">";
  }
  std::vector<Json> problems = list(at(job, "problems"));
  // Depends on the problems list alone and not on the job's state; an empty list leaves out the
  // heading too.
  if (!problems.empty()) {
    html += "<h2>Why it was rejected</h2><div class=\"probs\">";
    for (const Json& problem : problems) html += "<div>" + e(problem) + "</div>";
    html += "</div>";
  }
  html += "<dl style=\"display:grid;grid-template-columns:auto minmax(0,1fr);gap:6px 14px;margin:0\">";
  for (const auto& [label, value] : details) {
    html += "<dt style=\"color:var(--tx2)\">" + esc(label) + "</dt><dd style=\"margin:0;overflow-wrap:anywhere\">" +
            esc(value) + "</dd>";
  }
  // The log is not part of the job data: the dlog element holds only a placeholder and has to be
  // filled separately.
  html += "</dl><h2>Log</h2><pre class=\"log\" id=\"dlog\">Loading…</pre>";
  return html;
}

std::string action_done_text(std::string_view action) {
  // The names must match the data-act values given to button, such as "local_pause"; a name
  // missing here falls back to "Done".
  static const std::pair<std::string_view, const char*> texts[] = {
      {"approve", "Approved, job queued"},   {"reject", "Job rejected"},
      {"cancel", "Job cancelled"},           {"pause", "Worker paused"},
      {"resume", "Worker accepting jobs"},   {"local_pause", "Pausing the render"},
      {"local_resume", "Resuming the render"}};
  for (const auto& [name, text] : texts) {
    if (name == action) return text;
  }
  return "Done";
}

// Only cancelling and rejecting have a question; every other action gives an empty text.
std::string action_question(std::string_view action) {
  if (action == "cancel") return "Cancel this job?";
  if (action == "reject") return "Reject this job? Its .blend file will be deleted.";
  return "";
}

}  // namespace panels
