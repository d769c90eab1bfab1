#include "worker.h"

#include <thread>

#include "base/embedded.h"
#include "dashboard/dashboard.h"
#include "jobs/api.h"
#include "jobs/prefs.h"
#include "jobs/runner.h"
#include "jobs/scheduler.h"
#include "monitor/sysmon.h"
#include "os/file.h"
#include "os/open_files.h"
#include "os/stop_signals.h"
#include "relay/client.h"
#include "runtime/app.h"
#include "runtime/http_server.h"

namespace {

constexpr const char* script_names[] = {"blender_render.py", "blender_validate.py"};

// The folder beside config.json when both scripts lie there (an installation
// keeps them with its configuration); otherwise none, and they are written.
std::optional<fs::path> scripts_beside(const fs::path& config_path) {
  if (!config_path.has_filename()) return std::nullopt;
  fs::path folder = config_path.parent_path();
  if (folder.empty()) folder = ".";
  for (const char* name : script_names) {
    std::error_code error;
    if (!fs::is_regular_file(folder / name, error)) return std::nullopt;
  }
  return folder;
}

// Serves the local dashboard listener until it fails; the API port goes on.
void dashboard_listener_thread(std::shared_ptr<HttpServer> server) {
  serve_local_dashboard_listener(*server);
}

Status create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(folder.string() + ": " + error.message());
  return {};
}

Status write_scripts(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(error.message());
  for (const char* name : script_names) {
    auto text = embedded_file(name);
    if (!text) return fail(std::string(name) + ": not built into this program");
    fs::path path = folder / name;
    if (Status written = write_file_synced(path, *text, 0644); !written) {
      // The system's message without the folder: "<name>: <message>".
      return fail(name + written.error().substr(path.string().size()));
    }
  }
  return {};
}

// On a stop signal the Blender at work ends with the worker. The job lock is
// taken first and never given back (the process ends), so the killed render
// is not recorded as failed: the next start renders it again.
void end_blender_work(const std::string& signal) {
  std::optional<std::string> job;
  if (app_published()) {
    app().job_lock.lock();
    job = active_job_id();
  }
  log_line("worker stopped by " + signal + (job ? " (job " + *job + " interrupted)" : ""));
  if (job) kill_current_blender();
}

}  // namespace

Status start_worker(const fs::path& config_path) {
  // Before any other thread exists, so that every thread blocks the signals.
  exit_on_stop_signal(end_blender_work);
  Status raised = raise_open_file_limit();
  auto config = read_worker_config(config_path);
  if (!config) return std::move(config).take_error();
  auto beside = scripts_beside(config_path);
  fs::path data = fs::path(json_str(*config, "root")) / "data";
  fs::path scripts = beside.value_or(data / "scripts");
  auto state = make_app_state(*config, scripts);
  for (const fs::path& folder : {state->jobs, state->logs, state->data / "auth"})
    VELMOR_TRY(create_folder(folder));
  if (!beside) VELMOR_TRY(write_scripts(scripts));
  VELMOR_TRY(publish_app_state(std::move(state)));
  if (!raised) log_line(raised.error());

  const Json& configuration = app().config;
  if (!is_loopback_bind_host(configuration.value("bind_host", Json()))) {
    return fail("refusing to bind a non-loopback address");
  }
  std::string bind_host = json_str(configuration, "bind_host");
  uint16_t api_port = config_port(configuration, "bind_port", 8931);
  load_settings_at_startup();

  uint16_t dashboard_port = config_port(configuration, "dashboard_port", 8932);
  auto dashboard = HttpServer::open("127.0.0.1", dashboard_port);
  if (!dashboard) return fail("dashboard port: " + dashboard.error());
  auto api = HttpServer::open(bind_host, api_port);
  if (!api) {
    (*dashboard)->close();
    return fail("API port: " + api.error());
  }

  start_monitor_once();
  start_scheduler_thread();
  std::shared_ptr<HttpServer> dashboard_server = std::move(*dashboard);
  std::thread(dashboard_listener_thread, dashboard_server).detach();
  start_relay_client_if_configured(configuration);
  log_line("local dashboard on 127.0.0.1:" + std::to_string(dashboard_server->port()));
  log_line("listening on " + bind_host + ":" + std::to_string((*api)->port()));
  return serve_api_listener(**api);
}

Status serve_api_listener(HttpServer& server) {
  serve_requests(server, route_api_request, check_api_request_head);
  // The API listener only stops when it fails; the worker must not look finished.
  return fail("API port: listener failed");
}
