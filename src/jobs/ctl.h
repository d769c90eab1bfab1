// `velmor ctl`: the owner's administration on the PC itself. It reads job
// records straight from the job folders and acts only through control files
// that the worker looks at and through the service manager; it never writes a
// job record, takes no lock and needs no published worker state.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "base/util.h"

// Whether systemd runs this machine; without it no worker service can be installed.
enum class ServiceManager { running, absent };

// Runs one ctl command; everything it prints goes to standard output. For an
// installed service: a user who may not read config.json runs it again
// through sudo (the process ends with that run's exit code), and as root the
// commands that write control files act as the data folder's owner.
Status ctl_main(const fs::path& config_path, const std::vector<std::string>& args);
// The same, printing to `out` (the service manager's own report still goes to
// this process's standard output).
Status ctl_run(const fs::path& config_path, const std::vector<std::string>& args, std::ostream& out);
// The same on a machine whose service manager is as told (tests play both kinds).
Status ctl_run(const fs::path& config_path, const std::vector<std::string>& args, std::ostream& out,
               ServiceManager manager);

// One job as a line of the list.
std::string ctl_print_job(const Json& job);
// Every readable job.json under the folder, oldest first by `created`.
std::vector<Json> ctl_list_jobs(const fs::path& jobs_folder);

extern const char* const ctl_help_text;
