/*
 * Carries out the owner's commands from the configuration file alone, without calling app().
 * ctl_main first settles which user the process acts as; ctl_run then reads the configuration,
 * derives the folders from it and picks the command by name. Commands on a single job go through
 * ctl_load_job, which checks the id before it becomes part of a path. Decisions, cancels and the
 * OFF switch end as files under the control folder, while stop and start go to the service
 * manager.
 */
#include "jobs/ctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "jobs/jobs.h"
#include "os/accounts.h"
#include "os/file.h"
#include "os/file_mode.h"
#include "os/process.h"
#include "os/service_manager.h"
#include "os/system_paths.h"

const char* const ctl_help_text =
    "velmor ctl list                 jobs and their state\n"
    "velmor ctl show <id>            settings, validation result, progress\n"
    "velmor ctl approve <id>         allow a validated job to render\n"
    "velmor ctl reject <id>\n"
    "velmor ctl cancel <id>          cancel (kills the render if running)\n"
    "velmor ctl off | on             off: refuse new submissions and start no new jobs (a running job "
    "continues)\n"
    "velmor ctl stop | start         stop/start the worker service (stop also kills a running render)\n"
    "velmor ctl status";

namespace {

constexpr const char* default_service_name = "ZuvaRenderWorker";
// Sizes read as on the dashboard: a "MB" is 1,048,576 bytes there too.
constexpr double bytes_per_mb = 1024 * 1024;

// Derived anew from the configuration for each command. Under `control` lie the file OFF and the
// folders approvals and cancel. The names used for the latter two must stay in step with
// decision_file and cancel_file in jobs.cpp, which ctl cannot call because they take their folder
// from app().
struct CtlFolders {
  fs::path jobs;
  fs::path control;
  std::string service;
};

CtlFolders ctl_folders(const Json& config) {
  fs::path root = json_str(config, "root");
  std::string service = json_str(config, "service");
  return {root / "data" / "jobs", root / "control", service.empty() ? default_service_name : service};
}

// Yields 0 for anything but a number, so a damaged or half-filled record still prints and sorts
// instead of throwing.
double number_member(const Json& value, const char* key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number() ? it->get<double>() : 0;
}

// The first `width` characters of UTF-8 text, filled with blanks to `width`.
std::string fit_column(const std::string& text, size_t width) {
  std::string out = utf8_prefix(text, width);
  size_t characters = 0;
  // Counts characters by leaving out UTF-8 continuation bytes (10xxxxxx): "é" is the bytes c3 a9,
  // of which only c3 counts. Padding by size() would leave such a name one blank short. The
  // subtraction below is unsigned and relies on the prefix having at most `width` characters.
  for (char c : out) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return out.append(width - characters, ' ');
}

// Counts bytes, which equal characters for the ASCII state names it is used on. Longer text is
// kept whole and shifts the columns after it.
std::string pad_right(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The id argument once it is a valid job id, and its record.
struct CheckedJob {
  std::string id;
  Json record;
};

// args[0] is the command itself, so the id is args[1]; a missing one is checked as an empty id.
// The check must stay ahead of the path, which takes the id as it is.
Result<CheckedJob> ctl_load_job(const std::vector<std::string>& args, const fs::path& jobs) {
  std::string id = args.size() > 1 ? args[1] : "";
  if (!is_job_id(id)) return fail("bad job id");
  auto record = read_regular_json_file(jobs / id / "job.json");
  if (!record) return fail("no such job");
  return CheckedJob{id, std::move(*record)};
}

// Approve and reject: only a job that waits for the owner.
Status decide_job(const CtlFolders& folders, const std::vector<std::string>& args, const char* extension,
                  const char* done_text, std::ostream& out) {
  auto job = ctl_load_job(args, folders.jobs);
  if (!job) return std::move(job).take_error();
  std::string state = json_str(job->record, "state");
  if (state != "awaiting_approval") return fail("job is " + state + ", not awaiting approval");
  // Shown before the control file is written, so the owner sees which job the decision is for even
  // when the write fails.
  out << ctl_print_job(job->record) << '\n';
  VELMOR_TRY(write_control_file(folders.control / "approvals" / (job->id + extension)));
  out << done_text << '\n';
  return {};
}

Status show_job(const CtlFolders& folders, const std::vector<std::string>& args, std::ostream& out) {
  auto job = ctl_load_job(args, folders.jobs);
  if (!job) return std::move(job).take_error();
  Json details = Json::object();
  for (const char* key : {"error", "finished", "problems", "requester", "scene_info", "started"}) {
    // A member the record lacks is shown as null, so the same six keys appear each time. For a
    // record that is not an object both sides are end(), and no lookup by name is tried.
    auto it = job->record.is_object() ? job->record.find(key) : job->record.end();
    details[key] = it != job->record.end() ? *it : Json();
  }
  out << ctl_print_job(job->record) << '\n' << json_pretty(details) << '\n';
  // Printed as the file's raw text, unparsed; a job without a readable progress file just gets no
  // such line.
  if (auto progress = read_regular_file(folders.jobs / job->id / "progress.json")) {
    out << "progress: " << *progress << '\n';
  }
  return {};
}

// Names the open states rather than negating is_terminal_state, so a job whose state is in neither
// list is left out of `status` but still appears in `list`.
bool is_open_state(const std::string& state) {
  for (const char* open : {"uploading", "validating", "awaiting_approval", "queued", "rendering"}) {
    if (state == open) return true;
  }
  return false;
}

constexpr const char* no_systemd = "this machine does not run systemd";

Status show_status(const CtlFolders& folders, ServiceManager manager, std::ostream& out) {
  std::error_code error;
  bool off = fs::exists(folders.control / "OFF", error);
  out << "switch: " << (off ? "OFF" : "ON") << '\n';
  if (manager == ServiceManager::absent) {
    out << "service: not installed (" << no_systemd << ")\n";
  } else {
    // The service report bypasses `out` and goes to the process's own standard output, so what is
    // buffered here must go first or the lines would change places.
    out.flush();
    show_service_status(folders.service);
  }
  for (const Json& job : ctl_list_jobs(folders.jobs)) {
    if (is_open_state(json_str(job, "state"))) out << ctl_print_job(job) << '\n';
  }
  return {};
}

}  // namespace

std::string ctl_print_job(const Json& job) {
  // A named constant lets the choice below bind a reference instead of copying the settings.
  static const Json no_settings = Json::object();
  const Json& settings = job.is_object() && job.contains("settings") ? job["settings"] : no_settings;
  char size[32];
  // A size of 52428800 bytes prints as 50.0, filled with blanks to eight places. snprintf cuts a
  // number too long for the buffer instead of writing past it.
  std::snprintf(size, sizeof size, "%8.1f", number_member(settings, "size") / bytes_per_mb);
  auto whole = [&](const char* key) { return std::to_string(json_i64(settings, key)); };
  // The state column is 17 wide because "awaiting_approval" has 17 letters.
  return json_str(job, "id") + "  " + pad_right(json_str(job, "state"), 17) + " " +
         format_local_time(number_member(job, "created"), "%m-%d %H:%M") + "  " +
         fit_column(json_str(settings, "filename"), 28) + " " + size + " MB  frames " + whole("frame_start") +
         "-" + whole("frame_end") + "  " + whole("resolution_x") + "x" + whole("resolution_y") + "  " +
         whole("samples") + " spp";
}

std::vector<Json> ctl_list_jobs(const fs::path& jobs_folder) {
  std::vector<Json> jobs;
  std::error_code error;
  fs::directory_iterator entries(jobs_folder, error);
  // Errors end the loop through `error` instead of an exception, so a missing jobs folder gives an
  // empty list. Folder names are not checked here, unlike in job_folder_ids.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (auto record = read_regular_json_file(entries->path() / "job.json")) jobs.push_back(std::move(*record));
  }
  // Stable, so jobs with equal times keep their listing order; a job without a numeric `created`
  // sorts as 0.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) {
    return number_member(a, "created") < number_member(b, "created");
  });
  return jobs;
}

Status ctl_run(const fs::path& config_path, const std::vector<std::string>& args, std::ostream& out) {
  return ctl_run(config_path, args, out, systemd_running() ? ServiceManager::running : ServiceManager::absent);
}

Status ctl_run(const fs::path& config_path, const std::vector<std::string>& args, std::ostream& out,
               ServiceManager manager) {
  auto config = read_json_file(config_path);
  if (!config) return fail("cannot read " + config_path.string());
  CtlFolders folders = ctl_folders(*config);
  std::string command = args.empty() ? "status" : args[0];

  if (command == "list") {
    for (const Json& job : ctl_list_jobs(folders.jobs)) out << ctl_print_job(job) << '\n';
  } else if (command == "show") {
    return show_job(folders, args, out);
  } else if (command == "approve") {
    return decide_job(folders, args, ".approve", "approved", out);
  } else if (command == "reject") {
    return decide_job(folders, args, ".reject", "rejected", out);
  } else if (command == "cancel") {
    auto job = ctl_load_job(args, folders.jobs);
    if (!job) return std::move(job).take_error();
    // As the job API answers: a final job has nothing left to cancel.
    std::string state = json_str(job->record, "state");
    if (is_terminal_state(state)) return fail("job is " + state);
    VELMOR_TRY(write_control_file(folders.control / "cancel" / job->id));
    out << "cancel requested\n";
  } else if (command == "off") {
    // show_status goes by whether this file exists, not by what it holds.
    VELMOR_TRY(write_control_file(folders.control / "OFF"));
    out << "worker OFF: no new submissions, no new jobs start\n";
  } else if (command == "on") {
    std::error_code ignored;
    fs::remove(folders.control / "OFF", ignored);
    out << "worker ON\n";
  } else if ((command == "stop" || command == "start") && manager == ServiceManager::absent) {
    // Must stay ahead of the two branches below, which would otherwise call on a service manager
    // that is absent.
    return fail(std::string("no worker service is installed: ") + no_systemd);
  } else if (command == "stop") {
    // Stopping ends the service now; disabling keeps it from starting with the machine. A failed
    // stop returns at once and leaves the service enabled.
    VELMOR_TRY(control_service(ServiceAction::stop, folders.service));
    VELMOR_TRY(control_service(ServiceAction::disable, folders.service));
    out << "worker service stopped and disabled (running render killed)\n";
  } else if (command == "start") {
    VELMOR_TRY(control_service(ServiceAction::enable, folders.service));
    VELMOR_TRY(control_service(ServiceAction::start, folders.service));
    out << "worker service enabled and started\n";
  } else if (command == "status") {
    return show_status(folders, manager, out);
  } else {
    // An unknown command gets the help text and still counts as success.
    out << ctl_help_text << '\n';
  }
  return {};
}

namespace {

// Installed as a service, config.json is root's (its group the service
// account's) and the data folder the account's. Someone who cannot read the
// configuration runs ctl again through sudo; run as root, the commands that
// write control files act as the data folder's owner, so that the worker can
// take those files away again.
Status reach_service_files(const fs::path& config_path, const std::vector<std::string>& args) {
  if (!running_as_administrator()) {
    // Only a denied read leads to sudo. A configuration that is missing passes through here, and
    // ctl_run reports it.
    if (!read_denied(config_path)) return {};
    // The path is made absolute so that the second run does not depend on its working directory.
    std::vector<std::string> again = {"ctl", "--config", fs::absolute(config_path).string()};
    again.insert(again.end(), args.begin(), args.end());
    auto code = run_elevated(current_executable_path(), again);
    if (!code) return fail("cannot read " + config_path.string() + ": " + code.error());
    std::fflush(nullptr);
    std::exit(*code);  // the run through sudo reported for itself
  }
  // `on` belongs here too, since it deletes a file in the control folder. `stop` and `start` act
  // on the service instead and keep root's rights.
  static const std::set<std::string> writers = {"approve", "reject", "cancel", "off", "on"};
  auto config = read_json_file(config_path);
  if (args.empty() || !writers.contains(args[0]) || !config) return {};
  return become_owner_of(json_str(*config, "root"));
}

}  // namespace

Status ctl_main(const fs::path& config_path, const std::vector<std::string>& args) {
  VELMOR_TRY(reach_service_files(config_path, args));
  Status result = ctl_run(config_path, args, std::cout);
  std::cout.flush();
  return result;
}
