// Starting, stopping, enabling and disabling the worker's system service
// through the service manager (systemd's `systemctl`, found on PATH). The
// manager's own report is shown on this process's standard output and error.
// Any thread may call these; each call runs one child and waits for it.
#pragma once
#include <chrono>
#include <string>

#include "base/result.h"

enum class ServiceAction { start, stop, enable, disable };

inline constexpr std::chrono::seconds service_manager_timeout{120};

// Runs `systemctl <action> <name>`; fails with the reason when systemctl cannot
// be started, ends with a non-zero code or runs past the time-out (then it is killed).
Status control_service(ServiceAction action, const std::string& name,
                       std::chrono::milliseconds timeout = service_manager_timeout);
// Runs `systemctl status --no-pager <name>`; its outcome is only shown.
void show_service_status(const std::string& name);

// The service manager's command-line program: `systemctl`, looked up on PATH
// (tests put a fake one first).
inline const char* service_manager_program() { return "systemctl"; }
