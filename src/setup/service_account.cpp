/*
 * Gives the service its own system account through useradd, userdel and groupdel, hands the data
 * folder to it, and takes the account away again. The account's comment, built from the service
 * name, decides whose it is: an account whose comment differs is neither reused nor deleted.
 * ensure_service_account yields the uid and gid that hand_over_data_folder works with, so it comes
 * first.
 */
#include "setup/service_account.h"

#include "os/accounts.h"
#include "os/file_mode.h"
#include "setup/install.h"
#include "setup/runner.h"

namespace {

// The comment that marks an account as this service's.
std::string account_comment(const SetupOptions& options) {
  return "Velmor render worker (" + options.service + ")";
}

// The account tools work on the files under the install root.
std::vector<std::string> with_root(const SetupOptions& options, std::vector<std::string> args) {
  // Goes in front of the other arguments, so the account name stays last: with root /mnt/pc,
  // "userdel velmor" becomes "userdel --prefix /mnt/pc velmor".
  if (options.root != "/") args.insert(args.begin(), {"--prefix", options.root.string()});
  return args;
}

Status run_account_tool(const char* program, const std::vector<std::string>& args) {
  auto ran = run_with_timeout(program, args, std::chrono::seconds(60), ExitCheck::demand_zero);
  if (!ran) return std::move(ran).take_error();
  return {};
}

}  // namespace

std::string service_account_name(const std::string& service) {
  if (service == default_service_name) return "velmor";
  // The prefix takes 7 of the 32 characters, which leaves 25 for the service. Two longer names
  // that agree in those 25 get the same account name, and only the account's comment tells them
  // apart.
  return ascii_lower("velmor-" + service).substr(0, 32);
}

Result<ServiceAccount> ensure_service_account(const SetupOptions& options) {
  std::string name = service_account_name(options.service);
  auto account = account_under(options.root, name);
  if (!account) {
    VELMOR_TRY(run_account_tool(
        "useradd",
        with_root(options, {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", "--comment", account_comment(options), name})));
    // Looked up again because useradd picks the uid and gid itself.
    account = account_under(options.root, name);
    if (!account) return fail("useradd made no account " + name);
  }
  if (account->full_name != account_comment(options)) {
    return fail("The account " + name + " exists already and does not belong to this service.");
  }
  ServiceAccount service{name, account->uid, account->gid, {}};
  for (const char* group : {"render", "video"}) {
    if (group_under(options.root, group)) service.device_groups.push_back(group);
  }
  return service;
}

Status hand_over_data_folder(const SetupOptions& options, const ServiceAccount& account) {
  InstalledPaths paths = installed_paths(options);
  std::vector<fs::path> root_only = {paths.relay_id, pending_relay_id(options.data)};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(options.data, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    if (std::find(root_only.begin(), root_only.end(), path) != root_only.end()) continue;
    // A file with another name elsewhere is not given away with the folder.
    std::error_code link_error;
    // When the link count cannot be read, hard_link_count returns the largest value, which is
    // above 1, so the file is skipped. Directories are exempt because several links are normal for
    // them.
    if (!it->is_directory(link_error) && !it->is_symlink(link_error) &&
        fs::hard_link_count(path, link_error) > 1) {
      continue;
    }
    VELMOR_TRY(set_owner(path, account.uid, account.gid));
  }
  if (error) return fail(options.data.string() + ": " + error.message());
  VELMOR_TRY(set_owner(options.data, account.uid, account.gid));
  VELMOR_TRY(set_mode(options.data, 0700));
  VELMOR_TRY(set_owner(paths.config, 0, account.gid));
  VELMOR_TRY(set_mode(paths.config, 0640));
  for (const fs::path& file : root_only) {
    if (!fs::exists(fs::symlink_status(file, error))) continue;
    VELMOR_TRY(set_owner(file, 0, 0));
    VELMOR_TRY(set_mode(file, 0600));
  }
  return {};
}

Status remove_service_account(const SetupOptions& options) {
  std::string name = service_account_name(options.service);
  auto account = account_under(options.root, name);
  if (!account || account->full_name != account_comment(options)) return {};  // none, or not ours
  VELMOR_TRY(run_account_tool("userdel", with_root(options, {name})));
  // userdel may already have removed the group of the same name, so the group is looked up first.
  if (group_under(options.root, name)) VELMOR_TRY(run_account_tool("groupdel", with_root(options, {name})));
  return {};
}
