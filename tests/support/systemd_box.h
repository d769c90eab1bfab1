// A real systemd for one test: systemd_box.sh boots it in pid, mount and UTS
// namespaces of its own, over a copy of /etc and temporary folders in place
// of /var, /opt, /home, /root and /usr/share/applications (all under the box
// folder), so that a test can install, run and remove a service for real
// without touching the machine. Needs root. One test thread uses it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/process.h"

class SystemdBox {
 public:
  // Boots systemd in `folder` (an empty folder of the test's) and waits until
  // it runs; the error says why it did not come up.
  static Result<std::unique_ptr<SystemdBox>> boot(const std::filesystem::path& folder);
  // Ends systemd with SIGKILL, which ends everything in the box, and removes
  // the box's control groups.
  ~SystemdBox();
  SystemdBox(const SystemdBox&) = delete;
  SystemdBox& operator=(const SystemdBox&) = delete;

  struct Ran {
    int code = -1;
    std::string output;  // standard output and error
  };
  // Runs a command inside the box (nsenter into its mount and pid namespaces),
  // with this process's environment.
  Ran run(const std::vector<std::string>& command,
          std::chrono::seconds timeout = std::chrono::minutes(5)) const;

  // Where a path of the box's system lies outside it (its copy of /etc, its
  // /var ...); other paths are the machine's own and come back unchanged.
  std::filesystem::path outside(const std::filesystem::path& inside) const;
  // The box's own root for the folders it replaces: <folder>/root-of, whose
  // etc/ holds the box's account files.
  std::filesystem::path replaced_root() const { return folder_ / "root-of"; }

 private:
  SystemdBox(std::filesystem::path folder, ChildProcess unshare, pid_t systemd)
      : folder_(std::move(folder)), unshare_(std::move(unshare)), systemd_(systemd) {}
  std::filesystem::path folder_;
  ChildProcess unshare_;
  pid_t systemd_;
};
