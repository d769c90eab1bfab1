/*
 * Lends the program's work to the window module as a table of C functions. run_setup_window builds
 * one SetupHost, whose address comes back to the functions as their context, and fills the form
 * from its options. Device names, log lines and error texts leave through a text sink.
 */
#include "setup/setup_ui.h"

#include "base/embedded.h"
#include "os/shell.h"
#include "os/window_module.h"
#include "setup/install.h"
#include "setup/runner.h"

namespace {

// What the window's host functions share. Never destroyed: a worker thread
// may still report after the window has closed.
struct SetupHost {
  SetupOptions options;
  ProgressLog log;
  VelmorSetupHost functions;
};

SetupHost& host_of(void* context) { return *static_cast<SetupHost*>(context); }

int detect_devices_for(void*, const char* blender, VelmorTextSink sink, void* sink_context) {
  auto devices = detect_devices(blender);
  if (!devices) {
    sink(sink_context, devices.error().c_str());
    return 0;
  }
  for (const std::string& device : *devices) sink(sink_context, device.c_str());
  return 1;
}

int install_with(void* context, const VelmorSetupChoices* choices, VelmorTextSink sink, void* sink_context) {
  SetupHost& host = host_of(context);
  // A copy, so a failed install leaves the starting options as they were and the next attempt lays
  // its choices over them afresh.
  SetupOptions options = host.options;
  options.name = choices->name;
  options.invite = choices->invite;
  options.blender = choices->blender;
  options.device = choices->device;
  options.nosleep = choices->keep_awake != 0;
  Status result = install(std::move(options), host.log);
  if (!result) sink(sink_context, result.error().c_str());
  return result ? 1 : 0;
}

void add_line(void* context, const char* line) { host_of(context).log.append(line); }

size_t read_lines(void* context, size_t first, VelmorTextSink sink, void* sink_context) {
  std::vector<std::string> lines = host_of(context).log.lines();
  for (size_t i = first; i < lines.size(); ++i) sink(sink_context, lines[i].c_str());
  return lines.size();
}

void open_url(void*, const char* url) { open_in_browser(url); }

}  // namespace

Status run_setup_window(SetupOptions options, bool preview) {
  auto module = window_module();
  if (!module) return std::move(module).take_error();
  static SetupHost* host = new SetupHost{std::move(options), {}, {}};
  // The table's context is the struct that holds the table, so it can only be filled after the
  // allocation.
  host->functions = {host, detect_devices_for, install_with, add_line, read_lines, open_url};
  auto icon = embedded_file("icon-192.png");
  // The window gets bare c_str pointers, so they are taken from the host's lasting copy; the
  // parameter has been moved from.
  const SetupOptions& start = host->options;
  VelmorSetupWindow window{
      .start = {start.name.c_str(), start.invite.c_str(), start.blender.c_str(), start.device.c_str(), 1},
      .preview = preview,
      .icon_png = icon ? reinterpret_cast<const unsigned char*>(icon->data()) : nullptr,
      .icon_png_size = icon ? icon->size() : 0,
      .blender_site_host = blender_site_host,
      .host = &host->functions,
  };
  std::string failure;
  if (!(*module)->run_setup_window(&window, append_text, &failure)) return fail(failure);
  return {};
}
