// Where setup puts things on this system, all under one install root ("/" on
// a real install, a temporary folder in tests), and the checks on who runs it.
// Stateless; any thread may call these.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

struct SystemPaths {
  std::filesystem::path root;              // "/" normally
  std::filesystem::path unit_folder;       // <root>/etc/systemd/system
  std::filesystem::path applications;      // <root>/usr/share/applications (menu shortcuts)
  std::filesystem::path sleep_dropins;     // <root>/etc/systemd/sleep.conf.d
  std::filesystem::path store;             // <root>/etc/velmor/setup.json (uninstall entries)
  std::filesystem::path program_default;   // <root>/opt/velmor
  std::filesystem::path data_default;      // <root>/var/lib/velmor
};
SystemPaths system_paths(const std::filesystem::path& root);

// Folders that must never be removed as a whole: the root itself, the
// standard system folders under it, and every home folder (of /etc/passwd,
// of $HOME, and those under <root>/home).
bool is_protected_folder(const SystemPaths& paths, const std::filesystem::path& folder);

// The user's temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temporary_folder();

// Whether this process has the rights to install (it runs as root).
bool running_as_administrator();
// The person who ran setup: the user sudo or pkexec ran it for, else the
// owner of this process; empty when no name is known.
std::string invoking_user_name();
// Runs this program again as root through sudo with the arguments and waits;
// the exit code it ended with (128 + signal when killed). An error when sudo
// cannot start or refuses the rights (it says why on the terminal).
Result<int> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// Whether systemd runs this machine (its runtime folder exists).
bool systemd_running();
