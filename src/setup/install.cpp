/*
 * Installs the render worker as a systemd service with a desktop app beside it, and can take the
 * service away again. The install function drives the rest: it checks the input, finds Blender and
 * its render devices, registers a name with the relay, and only then replaces the old service,
 * copies files, writes the config and starts the new service. Both install and remove_service take
 * their file locations from installed_paths, so the two agree on what belongs to a service name.
 * The order carries meaning: the agent key is stored before it is registered, ports are chosen
 * after the old service is stopped, and the config is on disk before the worker starts.
 */
#include "setup/install.h"

#include <re2/re2.h>

#include <cstdlib>
#include <thread>

#include "access/http_client.h"
#include "base/embedded.h"
#include "os/desktop_entry.h"
#include "os/file.h"
#include "os/file_mode.h"
#include "os/process.h"
#include "os/running_programs.h"
#include "os/service_manager.h"
#include "os/socket.h"
#include "os/system_paths.h"
#include "os/user_session.h"
#include "os/value_store.h"
#include "os/window_module.h"
#include "setup/service_account.h"

namespace {

// The order matters: installed_paths builds its script paths in this order, and install pairs each
// path with its embedded text by index.
constexpr const char* script_names[] = {"blender_render.py", "blender_validate.py"};

// Changes only the bytes a to z, without regard to the locale, so digits, signs and the bytes of
// UTF-8 letters pass through as they are.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Error file_error(const fs::path& path, const std::error_code& error) {
  return fail(path.string() + ": " + error.message());
}

// A folder that holds secrets or private state: made 0700 from the start.
Status make_private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return file_error(folder, error);
  // This also narrows a folder left by an earlier install, because create_directories reports no
  // error for one that already exists.
  return restrict_to_owner(folder, 0700);
}

// A file others may read (the program, the unit, menu entries): written whole.
Status write_public_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return file_error(path.parent_path(), error);
  // The stale temporary file goes first for the same reason as in write_secret_file below: its
  // mode would outlive the rename.
  fs::remove(fs::path(path.string() + ".tmp"), error);
  VELMOR_TRY(write_file_atomic(path, bytes, 0600));
  // The wider mode comes last, so others can open or run the file only once its contents are
  // complete.
  return set_mode(path, mode);
}

// A file holding a secret: 0600 from its creation on (a stale .tmp of another
// mode is removed first, since the rename keeps the temporary file's mode).
Status write_secret_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::remove(fs::path(path.string() + ".tmp"), error);
  VELMOR_TRY(write_file_atomic(path, bytes, 0600));
  return restrict_to_owner(path, 0600);
}

// The unit's file name and the systemctl calls both use this, so they name the same unit.
std::string unit_name(const SetupOptions& options) { return options.service + ".service"; }

Result<std::string> systemctl(const std::vector<std::string>& args, std::chrono::seconds timeout, ExitCheck check) {
  return run_with_timeout(service_manager_program(), args, timeout, check);
}

// A command-line argument in double quotes, as a shell reads it.
std::string shell_quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // These four characters keep a special meaning inside double quotes, so each gets a backslash:
    // a$b becomes "a\$b". Spaces need nothing more than the quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The quoting of a value in a unit file: C-style escapes, and % doubled so
// systemd reads it as itself (on ExecStart lines $ as well).
enum class UnitValue { path, command };
// For example, /opt/50%/a$b becomes "/opt/50%%/a$$b" as a command and "/opt/50%%/a$b" as a path.
std::string unit_quote(const std::string& text, UnitValue kind) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%' || (c == '$' && kind == UnitValue::command)) quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

// Empty when the dashboard port is 8932, which is what install arrives at when choose_port gets
// its first pair, 8931 and 8932. Callers test for the empty string, so that no blank argument is
// passed on.
std::string app_arguments(const SetupOptions& options) {
  return options.dashport == 8932 ? "" : "--port=" + std::to_string(options.dashport);
}

// Keeps several installs apart in the menu and in the unit's description: a service called night
// shows as "Velmor (night)".
std::string display_name(const SetupOptions& options) {
  return options.service == default_service_name ? "Velmor" : "Velmor (" + options.service + ")";
}

Status copy_program(const fs::path& source, const fs::path& target) {
  std::error_code error;
  // weakly_canonical resolves links in the part of a path that exists and accepts a missing tail,
  // so a target that has not been installed yet can still be compared.
  auto a = fs::weakly_canonical(source, error);
  auto b = fs::weakly_canonical(target, error);
  if (a == b && fs::exists(target, error)) return {};  // a repair run from the installed copy
  auto bytes = read_regular_file(source);
  if (!bytes) return fail(context_error(source.string(), errno ? errno : ENOENT));
  return write_public_file(target, *bytes, 0755);
}

// The copy named for the desktop app: a hard link, or a copy across file
// systems. A symbolic link would not do: the kernel reports the target's name.
Status make_app_copy(const fs::path& program, const fs::path& target) {
  std::error_code error;
  // A hard link cannot be made over an existing name. The old link also has to go because
  // write_public_file puts a new file in place of the program, while an old link would still lead
  // to the previous one.
  fs::remove(target, error);
  fs::create_hard_link(program, target, error);
  if (!error) return {};
  return copy_program(program, target);
}

// Ends each matching process together with its tree. Install calls this for the desktop copy
// before replacing it; the service's processes are left to remove_service.
void end_processes_of(const fs::path& program) {
  for (pid_t pid : processes_running_program(program)) kill_tree(pid);
}

// Asks up to worker_attempts times and pauses after each failure, the last one included. With zero
// attempts it returns false without asking.
bool wait_for_worker(uint16_t dashport, const InstallEnvironment& environment) {
  HttpAgentOptions agent_options;
  agent_options.timeout_seconds = 5;
  agent_options.connect_timeout_seconds = 5;
  HttpAgent agent(agent_options);
  std::string address = "http://127.0.0.1:" + std::to_string(dashport) + "/";
  for (int attempt = 0; attempt < environment.worker_attempts; ++attempt) {
    // The worker is up once its local dashboard serves the page.
    if (agent.get(address).ok()) return true;
    std::this_thread::sleep_for(environment.worker_pause);
  }
  return false;
}

// Needs the program and the config in place already, since the unit points at both and is started
// at the end. The first step that fails ends the function, and what was done before it stays.
Status create_service(const SetupOptions& options, const InstalledPaths& paths) {
  auto account = ensure_service_account(options);
  if (!account) return std::move(account).take_error();
  auto unit_template = embedded_file("velmor.service");
  if (!unit_template) return fail("velmor.service: not built in");
  std::string unit(*unit_template);
  auto replace = [&unit](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a value that contains its own marker is not
    // expanded again, which would otherwise never end.
    for (size_t at = unit.find(from); at != std::string::npos; at = unit.find(from, at + to.size())) {
      unit.replace(at, from.size(), to);
    }
  };
  replace("@EXECUTABLE@", unit_quote(paths.program.string(), UnitValue::command));
  replace("@CONFIG@", unit_quote(paths.config.string(), UnitValue::command));
  replace("@ACCOUNT@", account->name);
  std::string device_groups;
  // Joins the names with single spaces, so video and render give "video render"; an account
  // without groups leaves the marker's place empty.
  for (const std::string& group : account->device_groups) device_groups += (device_groups.empty() ? "" : " ") + group;
  replace("@DEVICE_GROUPS@", device_groups);
  replace("@DATA@", unit_quote(options.data.string(), UnitValue::path));
  // This relies on the template's exact wording: if that line is changed there, nothing matches
  // and the template's description stays.
  replace("Description=velmor render worker", "Description=" + display_name(options) + " render worker");
  VELMOR_TRY(write_public_file(paths.unit, unit, 0644));
  // systemd has to read the new unit file before enable and start can act on its present contents.
  VELMOR_TRY(systemctl({"daemon-reload"}, std::chrono::seconds(30), ExitCheck::demand_zero));
  VELMOR_TRY(systemctl({"enable", unit_name(options)}, std::chrono::seconds(30), ExitCheck::demand_zero));
  // The hand-over comes before the start because install made this folder private to the user
  // running setup, while the unit names the service account.
  VELMOR_TRY(hand_over_data_folder(options, *account));
  VELMOR_TRY(systemctl({"start", unit_name(options)}, std::chrono::seconds(60), ExitCheck::demand_zero));
  return {};
}

// Writes the menu entry that opens the desktop copy. With dashboard port 8942 the Exec line ends
// in --port=8942; with 8932 it names the program alone.
Status create_shortcut(const SetupOptions& options, const InstalledPaths& paths) {
  std::string exec = desktop_exec_argument(paths.app_program.string());
  std::string arguments = app_arguments(options);
  if (!arguments.empty()) exec += " " + arguments;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + display_name(options) +
                      "\nComment=Render worker dashboard\nExec=" + exec +
                      "\nTerminal=false\nCategories=Graphics;\n";
  return write_public_file(paths.shortcut, entry, 0644);
}

// The uninstall command repeats the service, program folder, data folder and root, so that the
// uninstaller can work out the same paths even when they differ from the defaults. The folder
// arguments are each quoted as a whole, prefix included, so a space does not split them.
Status write_uninstall_entry(const SetupOptions& options, const InstalledPaths& paths) {
  StoreValues values{
      {"DisplayName", "Velmor"},
      {"Publisher", "Velmor"},
      {"DisplayVersion", "3.0.0"},
      {"DisplayIcon", paths.program.string()},
      {"InstallLocation", options.dir.string()},
      {"UninstallString", shell_quote(paths.program.string()) + " /uninstall /service=" + options.service +
                              " " + shell_quote("/dir=" + options.dir.string()) + " " +
                              shell_quote("/data=" + options.data.string()) + " " +
                              shell_quote("/root=" + options.root.string())},
  };
  return store_set_key(system_paths(options.root).store, paths.store_key, values);
}

Status keep_awake(const SetupOptions& options, const InstalledPaths& paths, ProgressLog& log) {
  // The check for a running systemd applies only to the live system. Under another root the file
  // is written regardless, as the running system says nothing about that tree.
  if (options.root == "/" && !systemd_running()) {
    setup_log(log, "No systemd here: sleep settings left as they are.");
    return {};
  }
  return write_public_file(paths.sleep_dropin,
                           "[Sleep]\nAllowSuspend=no\nAllowHibernation=no\nAllowSuspendThenHibernate=no\n"
                           "AllowHybridSleep=no\n",
                           0644);
}

// The desktop app, in the session of the person who ran setup (as them, not root).
void open_app(const SetupOptions& options, const InstalledPaths& paths) {
  // Without an X11 or Wayland display in the environment there is nowhere to show a window, so
  // nothing is started.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  SpawnOptions spawn;
  spawn.program = paths.app_program;
  if (!app_arguments(options).empty()) spawn.args.push_back(app_arguments(options));
  start_in_invoking_session(spawn);
  (void)ChildProcess::spawn(spawn);  // its outcome is not looked at
}

}  // namespace

// Prefers the highest version found in folders under opt whose names contain "blender", and turns
// to the two fixed paths only when there is none. An empty result means nothing was found.
std::string find_blender(const fs::path& root) {
  static const RE2 version_pattern("(\\d+)\\.(\\d+)");
  uint64_t best_major = 0, best_minor = 0;
  std::string best;
  std::error_code error;
  // A missing or unreadable opt folder sets the error and skips the loop, and an error midway ends
  // it with the best match so far.
  for (auto it = fs::directory_iterator(root / "opt", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (ascii_lower(name).find("blender") == std::string::npos) continue;
    std::string major_text, minor_text;
    // Takes the first pair of numbers in the name: blender-4.2.1-linux-x64 counts as 4.2, and the
    // patch number plays no part. Folders without such a pair are passed over.
    if (!RE2::PartialMatch(name, version_pattern, &major_text, &minor_text)) continue;
    auto number = [](const std::string& text) -> uint64_t {
      // The length test keeps stoull from throwing on a long run of digits: ten digits always fit
      // in 64 bits. Values above 32 bits, such as 4294967296, count as 0.
      if (text.size() > 10) return 0;
      uint64_t value = std::stoull(text);
      return value > 0xffffffffULL ? 0 : value;
    };
    uint64_t major = number(major_text), minor = number(minor_text);
    fs::path candidate = it->path() / "blender";
    // A separate error variable, because the loop stops on the outer one, and a single unreadable
    // candidate must not end the search.
    std::error_code status_error;
    if (!fs::is_regular_file(candidate, status_error)) continue;
    // Versions compare as numbers, so 4.10 beats 4.9. On a tie the folder met first stays, and 0.0
    // is never taken because the best starts there.
    if (major > best_major || (major == best_major && minor > best_minor)) {
      best_major = major;
      best_minor = minor;
      best = candidate.string();
    }
  }
  if (!best.empty()) return best;
  for (const char* fallback : {"usr/local/bin/blender", "usr/bin/blender"}) {
    std::error_code status_error;
    if (fs::is_regular_file(root / fallback, status_error)) return (root / fallback).string();
  }
  return "";
}

// Runs an embedded script inside Blender and reads the device list the script leaves in a JSON
// file. An empty list is an error, so a successful result has at least one entry.
Result<std::vector<std::string>> detect_devices(const fs::path& blender) {
  // mkdtemp makes the folder 0700 and under a name nobody could have taken.
  std::string pattern = (temporary_folder() / "velmor-detect-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in the string itself, so the folder path
  // can be taken from it only afterwards.
  if (!::mkdtemp(pattern.data())) return fail(context_error(pattern, errno));
  fs::path folder = pattern;
  // Removes the folder on every way out below, early error returns included; a failed removal is
  // ignored.
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } remove{folder};
  auto script = embedded_file("detect.py");
  if (!script) return fail("detect.py: not built in");
  VELMOR_TRY(write_file_synced(folder / "detect.py", *script, 0600));
  // Blender's exit code is not consulted: the run is judged by whether devices.json holds a usable
  // list.
  auto ran = run_with_timeout(blender.string(),
                              {"-b", "--factory-startup", "-P", (folder / "detect.py").string(), "--",
                               (folder / "devices.json").string()},
                              std::chrono::seconds(240), ExitCheck::ignore);
  if (!ran) return std::move(ran).take_error();
  auto list = read_json_file(folder / "devices.json");
  std::vector<std::string> devices;
  // A file that is missing or holds no array leaves the list empty and ends in the error below.
  if (list && list->is_array()) {
    for (const Json& item : *list) {
      if (!item.is_string()) return fail("Blender could not list the render devices.");
      devices.push_back(item.get<std::string>());
    }
  }
  if (devices.empty()) return fail("Blender could not list the render devices.");
  return devices;
}

// Puts the wanted device first and keeps the others in their order: with CUDA, OPTIX, CPU and a
// wish for cpu the result is CPU, CUDA, OPTIX. Without a wish the first detected device is taken.
// The wish is upper-cased but the list is compared as it stands.
Result<std::vector<std::string>> choose_device(std::vector<std::string> devices, const std::string& device) {
  std::string wanted = ascii_upper(device.empty() && !devices.empty() ? devices.front() : device);
  auto found = std::find(devices.begin(), devices.end(), wanted);
  if (found == devices.end()) return fail("This PC does not have " + wanted + ".");
  std::rotate(devices.begin(), found, found + 1);
  return devices;
}

// Builds the config in memory only. The result contains the agent key, so it has to be stored with
// write_secret_file, as install does. The ports must be final by now, because they are copied as
// they are.
Json write_config(const SetupOptions& options, const std::vector<std::string>& devices,
                  const std::string& agent_key, const std::string& local_owner) {
  Json config = Json::object();
  config["access_allowed_common_names"] = Json::array();
  config["access_aud"] = "";
  config["access_team_domain"] = "";
  config["bind_host"] = "127.0.0.1";
  config["bind_port"] = options.port;
  config["blender_exe"] = options.blender;
  config["dashboard_port"] = options.dashport;
  config["devices"] = devices;
  // Each inner pair starts with a string, which makes the JSON library build an object here and
  // not an array of arrays.
  config["limits"] = Json{{"approval_ttl_hours", 48},
                          {"chunk_bytes", 8388608},
                          {"frame_max", 100000},
                          {"frame_min", 0},
                          {"frame_timeout_min", 20},
                          {"job_wall_hours", 6},
                          {"max_frames_per_job", 250},
                          {"max_output_bytes", 8589934592LL},
                          {"max_pending_jobs", 5},
                          {"max_upload_bytes", 2147483648LL},
                          {"min_free_disk_bytes", 10737418240LL},
                          {"res_max_x", 3840},
                          {"res_max_y", 2160},
                          {"res_min", 16},
                          {"retention_days", 7},
                          {"samples_max", 2048},
                          {"samples_min", 1},
                          {"upload_ttl_hours", 24},
                          {"validate_timeout_min", 5}};
  // An unknown user gives an empty list, not a list holding an empty name.
  config["local_owners"] = local_owner.empty() ? Json::array() : Json::array({local_owner});
  config["relay"] = Json{{"agent_key", agent_key}, {"name", options.name}, {"url", options.relay}};
  config["require_local_approval"] = true;
  config["root"] = options.data.string();
  config["service"] = options.service;
  return config;
}

// Returns the stored key when it belongs to the same name, so a repeated install registers with
// the same hash. relay.id is tried before the pending file, and a new random key is made when
// neither fits.
std::string read_or_make_agent_key(const fs::path& data, const std::string& name) {
  // A key still waiting for the relay's answer may be known there already.
  for (const fs::path& file : {data / "relay.id", pending_relay_id(data)}) {
    auto text = read_regular_file(file);
    if (!text) continue;
    size_t line_end = text->find('\n');
    std::string first(trim_white(std::string_view(*text).substr(0, line_end)));
    // The key is everything after the first line break, trimmed. A file without a line break
    // yields an empty key, which fails the length test below.
    std::string second(line_end == std::string::npos ? std::string_view()
                                                     : trim_white(std::string_view(*text).substr(line_end + 1)));
    if (first == name && second.size() >= 30) return second;
  }
  return random_token();
}

fs::path pending_relay_id(const fs::path& data) { return data / "relay.id.new"; }

// The layout, name on the first line and key on the second, is what read_or_make_agent_key
// expects.
Status write_pending_relay_id(const fs::path& data, const std::string& name, const std::string& key) {
  return write_secret_file(pending_relay_id(data), name + "\n" + key);
}

Status accept_pending_relay_id(const fs::path& data) {
  std::error_code error;
  // Both names are in the same folder, so the rename swaps the file in one step, and relay.id is
  // at no moment missing or half written.
  fs::rename(pending_relay_id(data), data / "relay.id", error);
  if (error) return file_error(data / "relay.id", error);
  return {};
}

// Sends the relay the key's SHA-256 hash, not the key itself. Success means the name is reserved
// for that hash, and install then makes the pending key the current one.
Status register_name(const std::string& relay, const std::string& name, const std::string& invite,
                     const std::string& agent_key, const std::string& ca_file) {
  HttpAgentOptions agent_options;
  agent_options.timeout_seconds = 30;
  agent_options.ca_file = ca_file;
  HttpAgent agent(agent_options);
  OutgoingRequest request;
  request.method = "POST";
  request.url = relay + "/_register";
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "velmor-setup/1.0"}};
  request.body = json_compact(Json{{"invite", std::string(trim_white(invite))}, {"key_hash", sha256_hex(agent_key)}, {"name", name}});
  HttpOutcome outcome = agent.send(request);
  if (outcome.ok()) return {};
  // Without any answer the status is 0, which matches none of the cases and ends in the general
  // message with the transport's error.
  unsigned status = outcome.answer ? outcome.answer->status : 0;
  if (status == 400) return fail("Name must be 3-24 small letters, digits or -.");
  if (status == 403) return fail("Wrong invite code.");
  if (status == 409) return fail("The name \"" + name + "\" is taken. Choose another.");
  return fail("Cannot reach " + relay + ": " + outcome.error);
}

// Looks for two neighbouring free ports, since install gives the dashboard the one after the
// worker's. The pairs tried are 8931/8932, 8941/8942 and so on.
Result<uint16_t> choose_port() {
  for (unsigned port = 8931;; port += 10) {
    if (tcp_port_free(static_cast<uint16_t>(port)) && tcp_port_free(static_cast<uint16_t>(port + 1))) {
      return static_cast<uint16_t>(port);
    }
    // The test comes after the try, so the last pair is 65531/65532. Going on would reach 65541,
    // which does not fit in 16 bits.
    if (port > 65525) return fail("no free port");
  }
}

// Computes locations without touching the disk. The root option moves only the system folders; the
// program and data folders are used as given.
InstalledPaths installed_paths(const SetupOptions& options) {
  SystemPaths system = system_paths(options.root);
  bool default_service = options.service == default_service_name;
  InstalledPaths paths;
  paths.program = options.dir / "velmor";
  paths.app_program = options.dir / "VelmorApp";
  paths.window_module = options.dir / window_module_name;
  paths.config = options.dir / "app" / "config.json";
  for (const char* name : script_names) paths.scripts.push_back(options.dir / "app" / name);
  paths.unit = system.unit_folder / unit_name(options);
  paths.shortcut = system.applications / (default_service ? "velmor.desktop" : "velmor-" + options.service + ".desktop");
  paths.sleep_dropin = system.sleep_dropins / ("velmor-" + options.service + ".conf");
  paths.store_key = "Uninstall/" + options.service;
  paths.relay_id = options.data / "relay.id";
  return paths;
}

Status remove_service(const SetupOptions& options) {
  InstalledPaths paths = installed_paths(options);
  std::error_code error;
  // symlink_status looks at the entry itself, so a unit that is a dangling link still counts as
  // present and is removed. With no entry there is nothing to do.
  if (!fs::exists(fs::symlink_status(paths.unit, error))) return {};
  // Stop and disable come while the unit file still exists, and their exit codes are ignored, so a
  // service that is already stopped or disabled does not block the removal.
  VELMOR_TRY(systemctl({"stop", unit_name(options)}, std::chrono::seconds(60), ExitCheck::ignore));
  VELMOR_TRY(systemctl({"disable", unit_name(options)}, std::chrono::seconds(30), ExitCheck::ignore));
  fs::remove(paths.unit, error);
  if (error) return file_error(paths.unit, error);
  // After the file is gone, the reload makes systemd drop the definition it had loaded.
  VELMOR_TRY(systemctl({"daemon-reload"}, std::chrono::seconds(30), ExitCheck::ignore));
  return {};
}

// Works on its own copy of the options and fills in the name, Blender path and ports as they
// become known. Input and devices are checked before the data folder, the relay or the old service
// is touched, so a mistake there leaves an existing install as it was.
Status install(SetupOptions options, ProgressLog& log, const InstallEnvironment& environment) {
  // 1-3: the owner's input, the relay, Blender.
  options.name = ascii_lower(trim_white(options.name));
  options.invite = std::string(trim_white(options.invite));
  static const RE2 name_pattern("^[a-z0-9][a-z0-9-]{2,23}$");
  // One leading letter or digit plus 2 to 23 more characters makes 3 to 24. The name was trimmed
  // and lower-cased above, so " Studio-1 " passes as studio-1, while -studio is refused.
  if (!RE2::FullMatch(options.name, name_pattern)) return fail("Name must be 3-24 small letters, digits or -.");
  if (options.relay.empty()) return fail("This build has no relay address; pass /relay=https://...");
  // A path given by the user is not replaced by a search, but it still has to be a regular file.
  if (options.blender.empty()) options.blender = find_blender(options.root);
  std::error_code error;
  if (options.blender.empty() || !fs::is_regular_file(options.blender, error)) {
    return fail(std::string("Blender was not found. Install it from ") + blender_site_host + ", then run this again.");
  }
  // 4: render devices.
  setup_log(log, "Checking this PC's render devices...");
  auto detected = detect_devices(options.blender);
  if (!detected) return std::move(detected).take_error();
  auto devices = choose_device(std::move(*detected), options.device);
  if (!devices) return std::move(devices).take_error();
  setup_log(log, "Render device: " + devices->front());
  // 5: the agent key is on disk before the relay learns its hash, so a later
  // failure never loses a key the relay may know; it replaces relay.id only
  // once the relay has accepted it, so a refused name never costs the old key.
  InstalledPaths paths = installed_paths(options);
  VELMOR_TRY(make_private_folder(options.data));
  std::string agent_key = read_or_make_agent_key(options.data, options.name);
  VELMOR_TRY(write_pending_relay_id(options.data, options.name, agent_key));
  setup_log(log, "Reserving your address...");
  VELMOR_TRY(register_name(options.relay, options.name, options.invite, agent_key, environment.ca_file));
  VELMOR_TRY(accept_pending_relay_id(options.data));
  // 6-7: the old service, the ports.
  VELMOR_TRY(remove_service(options));
  // With the old service stopped first, its ports can be free again, so a repeated install can
  // return to 8931 and not move on to 8941. A port given by the user is taken without this search.
  if (options.port == 0) {
    auto port = choose_port();
    if (!port) return std::move(port).take_error();
    options.port = *port;
  }
  if (options.dashport == 0) options.dashport = static_cast<uint16_t>(options.port + 1);
  // 8: files.
  setup_log(log, "Copying files...");
  fs::create_directories(options.dir / "app", error);
  if (error) return file_error(options.dir / "app", error);
  // create_directories leaves the mode to the umask, so both folders are opened explicitly for the
  // service account and desktop users. The config inside is protected by its own 0600 mode.
  VELMOR_TRY(set_mode(options.dir, 0755));
  VELMOR_TRY(set_mode(options.dir / "app", 0755));
  end_processes_of(paths.app_program);
  fs::path running = current_executable_path();
  if (running.empty()) return fail("cannot find the running program");
  VELMOR_TRY(copy_program(running, paths.program));
  VELMOR_TRY(make_app_copy(paths.program, paths.app_program));
  // The windows' module goes along where it is; a server without it still runs the worker.
  fs::path module = running.parent_path() / window_module_name;
  if (fs::exists(module, error)) VELMOR_TRY(copy_program(module, paths.window_module));
  for (size_t i = 0; i < paths.scripts.size(); ++i) {
    auto text = embedded_file(script_names[i]);
    if (!text) return fail(std::string(script_names[i]) + ": not built in");
    VELMOR_TRY(write_public_file(paths.scripts[i], *text, 0644));
  }
  Json config = write_config(options, *devices, agent_key, invoking_user_name());
  // The replace handler puts a substitute character where a string is not valid UTF-8; by default
  // dump would throw, for instance on a path with odd bytes.
  VELMOR_TRY(write_secret_file(paths.config, config.dump(2, ' ', false, Json::error_handler_t::replace)));
  // 9-10: the service and the worker's first answer.
  setup_log(log, "Creating the background service...");
  VELMOR_TRY(create_service(options, paths));
  setup_log(log, "Waiting for the worker...");
  // On a timeout the files and the service stay in place, and the menu, uninstall and sleep steps
  // are not reached.
  if (!wait_for_worker(options.dashport, environment)) {
    return fail("Installed, but the worker did not start. See " + (options.data / "data/logs/server.log").string());
  }
  // 11-13: menu entry, uninstall entry, sleep.
  if (Status made = create_shortcut(options, paths); !made) setup_log(log, "Shortcut not created: " + made.error());
  VELMOR_TRY(write_uninstall_entry(options, paths));
  if (options.nosleep) VELMOR_TRY(keep_awake(options, paths, log));
  setup_log(log, "Done. Your address: " + options.relay + "/" + options.name);
  if (!options.noopen) open_app(options, paths);
  return {};
}
