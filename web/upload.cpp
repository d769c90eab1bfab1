/*
 * Takes a chosen .blend file to a finished upload as a chain of promise callbacks: on_click()
 * checks the form, hash_next() reads the file into one buffer, digest() hashes it, start_job()
 * creates the job, send_next() posts chunks as the ChunkPlan directs, and complete() closes it.
 * One shared Task travels through the callbacks, and the next slice or chunk starts after the
 * previous one was answered. A step that fails calls finish(), which gives the button back. The
 * finished job's id is kept apart from the Task for show_sent_job(), which looks it up in the
 * loaded page state.
 */
#include "web/upload.h"

#include <emscripten/val.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/api.h"
#include "web/js.h"
#include "web/shared.h"
#include "web/start.h"
#include "web/state.h"
#include "web/upload_plan.h"

namespace upload {

namespace {
using js::val;

struct Task {
  val file = val::undefined();
  Form form;
  val buffer = val::undefined();  // the whole file, only while it is hashed
  std::vector<uint64_t> slice_ends;
  size_t next_slice = 0;
  std::string job_id;
  // Empty until the start request is answered; send_next() relies on start_job() having filled it.
  std::optional<ChunkPlan> plan;
};
using TaskPointer = std::shared_ptr<Task>;

const char* const unreadable = "Could not read the file";

// The job this page sent last, followed until its scene check ends.
std::string& sent_job_id() {
  static std::string id;
  return id;
}

void message(const std::string& text) {
  js::set_text("upmsg", text);
  js::toggle_class(js::by_id("upmsg"), "bad", false);
}

void set_busy(bool busy) {
  val button = js::by_id("upgo");
  if (!button.isUndefined()) button.set("disabled", busy);
}

// The end of every task: the failure's text (unless the lock screen has it) and the button back.
void finish(const std::string& error) {
  if (!error.empty() && error != "locked" && error != "Cancelled") message(error);
  set_busy(false);
}

// The browser's SHA-256; only pages in a secure context have it.
val subtle() {
  val crypto = js::global("crypto");
  if (crypto.isUndefined() || crypto.isNull()) return val::undefined();
  val found = crypto["subtle"];
  return found.isNull() ? val::undefined() : found;
}

// A new Uint8Array of `size` bytes; built inside a promise so that a failed
// allocation arrives as a rejection instead of a thrown exception.
val allocate(double size) {
  // Reflect.construct takes its arguments as an array, so a promise resolved with [size] and
  // followed by the bound function amounts to new Uint8Array(size).
  val arguments = val::array();
  arguments.call<void>("push", size);
  val construct = js::global("Reflect")["construct"].call<val>("bind", val::null(), js::global("Uint8Array"));
  return js::global("Promise").call<val>("resolve", arguments).call<val>("then", construct);
}

std::string hex(const val& digest) {
  static const char digits[] = "0123456789abcdef";
  auto bytes = emscripten::convertJSArrayToNumberVector<unsigned char>(js::global("Uint8Array").new_(digest));
  std::string text;
  for (unsigned char byte : bytes) {
    // High half first and zeros kept, so 0x0a gives "0a" and the 32 bytes of a SHA-256 give 64
    // digits.
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

void complete(TaskPointer task) {
  dash::api("/upload/complete", Json{{"id", task->job_id}}, [task](dash::ApiResult result) {
    if (!result.ok) return finish(result.error);
    message("");
    val input = js::by_id("upfile");
    if (!input.isUndefined()) input.set("value", std::string());
    dash::toast(task->form.filename + " uploaded. Approve it below when it is ready.");
    // Recorded before the state is requested, so that show_sent_job() knows the job by the time
    // that state arrives.
    sent_job_id() = task->job_id;
    dash::load_state();
    finish("");
  });
}

void send_next(TaskPointer task) {
  ChunkPlan& plan = *task->plan;
  // Each round ends here or sends one chunk and comes back with the plan updated. A try that
  // failed on the network leaves the offset, so the same bytes go out again.
  if (plan.failed()) return finish(plan.error());
  if (plan.finished()) return complete(task);
  message(plan.progress());
  val headers = val::object();
  headers.set("Content-Type", std::string("application/octet-stream"));
  // Read from the page state per chunk, so a token replaced by a session load in mid-upload is
  // picked up.
  headers.set("X-Zuva-CSRF", dash::page().meta.csrf);
  val options = val::object();
  options.set("method", std::string("POST"));
  options.set("headers", headers);
  options.set("body", task->file.call<val>("slice", static_cast<double>(plan.offset()),
                                           static_cast<double>(plan.slice_end())));
  options.set("cache", std::string("no-store"));
  std::string url = dash::page().meta.base +
                    "/upload/chunk?job=" + js::text_of(js::global("encodeURIComponent")(task->job_id)) +
                    "&offset=" + std::to_string(plan.offset());
  js::settle(js::global("fetch")(url, options), [task](bool fulfilled, val response) {
    if (!fulfilled) {
      task->plan->record(0, Json());
      return send_next(task);
    }
    int status = response["status"].as<int>();
    js::settle(response.call<val>("text"), [task, status](bool read, val text) {
      // Without its body the answer cannot say how far the worker got, so even a 200 counts as a
      // network error.
      if (!read) {
        task->plan->record(0, Json());
        return send_next(task);
      }
      Json answer = Json::parse(js::text_of(text), nullptr, false);
      task->plan->record(status, answer.is_discarded() ? Json() : answer);
      send_next(task);
    });
  });
}

void start_job(TaskPointer task, const std::string& sha256) {
  dash::api("/upload/start", start_body(task->form, sha256), [task](dash::ApiResult result) {
    if (!result.ok) return finish(result.error);
    task->job_id = dash::show(dash::at(result.value, "job_id"));
    task->plan.emplace(task->form.size, result.value);
    send_next(task);
  });
}

void digest(TaskPointer task) {
  val hashing = subtle().call<val>("digest", std::string("SHA-256"), task->buffer);
  // Web Crypto's digest copies its input during the call, so the task can let go of the whole-file
  // buffer before the upload begins.
  task->buffer = val::undefined();
  js::settle(hashing, [task](bool fulfilled, val result) {
    if (!fulfilled) return finish(unreadable);
    start_job(task, hex(result));
  });
}

void hash_next(TaskPointer task) {
  if (task->next_slice == task->slice_ends.size()) return digest(task);
  // A slice begins where the one before ended, the first at 0. Its bytes go to the same position
  // in the buffer, because Web Crypto hashes a message in one piece and has no incremental form.
  uint64_t begin = task->next_slice ? task->slice_ends[task->next_slice - 1] : 0;
  uint64_t end = task->slice_ends[task->next_slice];
  val slice = task->file.call<val>("slice", static_cast<double>(begin), static_cast<double>(end));
  js::settle(slice.call<val>("arrayBuffer"), [task, begin, end](bool fulfilled, val bytes) {
    if (!fulfilled) return finish(unreadable);
    task->buffer.call<void>("set", js::global("Uint8Array").new_(bytes), static_cast<double>(begin));
    message(checking_message(end, task->form.size));
    task->next_slice += 1;
    hash_next(task);
  });
}

void on_click() {
  val input = js::by_id("upfile");
  std::optional<std::pair<std::string, uint64_t>> chosen;
  val file = val::undefined();
  if (!input.isUndefined() && !input["files"].isNull() && input["files"]["length"].as<int>() > 0) {
    file = input["files"][0];
    chosen.emplace(js::text_of(file["name"]), static_cast<uint64_t>(file["size"].as<double>()));
  }
  auto text_of = [](const char* id) {
    val field = js::by_id(id);
    return field.isUndefined() ? std::string() : js::text_of(field["value"]);
  };
  FormCheck check = check_form(chosen, text_of("upframes"), text_of("upres"), text_of("upsamples"));
  if (!check.form) return message(check.error);
  // Stops following the earlier job; otherwise a state load during this upload could write that
  // job's text over the progress.
  sent_job_id().clear();
  set_busy(true);
  if (subtle().isUndefined())
    return finish("This page cannot check files here: open it over https or on the PC");
  auto task = std::make_shared<Task>();
  task->file = file;
  task->form = *check.form;
  task->slice_ends = hash_slice_ends(task->form.size);
  js::settle(allocate(static_cast<double>(task->form.size)), [task](bool fulfilled, val buffer) {
    if (!fulfilled) return finish(unreadable);
    task->buffer = buffer;
    hash_next(task);
  });
}
}  // namespace

void show_sent_job() {
  if (sent_job_id().empty()) return;
  SentJob sent = sent_job(dash::page().state, sent_job_id());
  // A settled job gets its final text once and is then forgotten, so later loads leave the form
  // alone.
  if (sent.settled) sent_job_id().clear();
  message(sent.text);
  // Has to follow message(), which clears the mark.
  js::toggle_class(js::by_id("upmsg"), "bad", sent.refused);
}

void wire() {
  val button = js::by_id("upgo");
  if (button.isUndefined()) return;
  button.call<void>("addEventListener", std::string("click"), js::function([](val) { on_click(); }));
}

}  // namespace upload
