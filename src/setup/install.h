// The install: checks the owner's choices, finds Blender and the render
// devices, reserves the address name on the relay, writes the program and data
// folders with config.json and the scripts, creates and starts the systemd
// unit, waits for the worker, and adds the menu entry, the uninstall entry and
// the sleep drop-in. Runs on one thread; shares only the progress log.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/util.h"
#include "setup/options.h"
#include "setup/runner.h"

// Where the owner gets Blender.
inline constexpr const char* blender_site_host = "www.blender.org";

// What the install reaches outside itself, replaceable in tests.
struct InstallEnvironment {
  std::string ca_file;  // trusted in place of the system store (the test relay's CA)
  int worker_attempts = 40;
  std::chrono::milliseconds worker_pause{1000};
};

Status install(SetupOptions options, ProgressLog& log, const InstallEnvironment& environment = {});

// --- the pieces, each used by install (and the uninstaller) ---

// The newest Blender under <root>/opt (a folder named with "blender" and a
// version such as blender-4.2), else <root>/usr/local/bin/blender or
// <root>/usr/bin/blender; empty when none is there.
std::string find_blender(const fs::path& root);

// Runs detect.py with Blender from a private 0700 folder; the device types,
// CPU last. Errors: "{}: {}", "{} timed out", "Blender could not list the render devices."
Result<std::vector<std::string>> detect_devices(const fs::path& blender);
// The chosen device (the first when empty) moved to the front; "This PC does not have {}."
Result<std::vector<std::string>> choose_device(std::vector<std::string> devices, const std::string& device);

// The contents of config.json.
Json write_config(const SetupOptions& options, const std::vector<std::string>& devices,
                  const std::string& agent_key, const std::string& local_owner);

// The agent key of <data>/relay.id, or of the pending file, when it names
// this address; else a new one.
std::string read_or_make_agent_key(const fs::path& data, const std::string& name);
// <data>/relay.id.new: the name and key sent to the relay, until it accepts them.
fs::path pending_relay_id(const fs::path& data);
// Writes the pending file ("<name>\n<key>"), 0600 from the start.
Status write_pending_relay_id(const fs::path& data, const std::string& name, const std::string& key);
// Moves the pending file over <data>/relay.id, once the relay has accepted it.
Status accept_pending_relay_id(const fs::path& data);
// POST <relay>/_register with the invite, the key's hash and the name.
Status register_name(const std::string& relay, const std::string& name, const std::string& invite,
                     const std::string& agent_key, const std::string& ca_file);

// The first free port pair from 8931 in steps of 10; "no free port".
Result<uint16_t> choose_port();

// Files setup writes outside the data folder, for the uninstaller.
struct InstalledPaths {
  fs::path program;         // <dir>/velmor
  fs::path app_program;     // <dir>/VelmorApp
  fs::path window_module;   // <dir>/velmor-window.so
  fs::path config;          // <dir>/app/config.json
  std::vector<fs::path> scripts;  // <dir>/app/blender_*.py
  fs::path unit;            // <units>/<service>.service
  fs::path shortcut;        // <applications>/velmor[-<service>].desktop
  fs::path sleep_dropin;    // <sleep.conf.d>/velmor-<service>.conf
  std::string store_key;    // Uninstall/<service>
  fs::path relay_id;        // <data>/relay.id
};
InstalledPaths installed_paths(const SetupOptions& options);

// Stops, disables and removes the unit when its file exists.
Status remove_service(const SetupOptions& options);
