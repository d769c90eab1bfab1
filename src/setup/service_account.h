// The worker's own system account: a user and group of the same name that
// setup creates for the service (no login shell, no home of its own), whose
// comment names the service so that setup only ever reuses or deletes an
// account it made. The data folder belongs to it; config.json is root's and
// readable by its group; relay.id stays root's alone. Setup's one thread.
#pragma once
#include <string>
#include <vector>

#include "base/util.h"
#include "setup/options.h"

struct ServiceAccount {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<std::string> device_groups;  // those of render and video that exist
};

// "velmor" for the default service, else "velmor-<service in small letters>",
// cut to 32 characters.
std::string service_account_name(const std::string& service);

// Finds the service's account or creates it (useradd). Error when an account
// of that name exists that setup did not make for this service:
// "The account {} exists already and does not belong to this service."
Result<ServiceAccount> ensure_service_account(const SetupOptions& options);

// Makes the data folder and everything in it the account's (0700 at the top),
// so a reinstall takes over a folder that root owned, and sets config.json to
// root and the account's group (0640) and relay.id (with its pending file) to
// root alone (0600).
Status hand_over_data_folder(const SetupOptions& options, const ServiceAccount& account);

// Deletes the account and its group (userdel) when setup made it for this service.
Status remove_service_account(const SetupOptions& options);
