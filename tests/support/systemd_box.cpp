/*
 * Boots a systemd in its own namespaces through unshare and a shell script, runs commands inside
 * it with nsenter, and tears it down again. boot first waits for the script to report systemd's
 * pid, then builds the box and asks systemctl until startup has finished. That pid, as seen from
 * outside, is what run uses to enter the namespaces and what the destructor kills. Output goes to
 * files in the box's folder, from which results and error messages are read.
 */
#include "support/systemd_box.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "os/file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<SystemdBox>> SystemdBox::boot(const fs::path& folder) {
  SpawnOptions options;
  options.program = "unshare";
  // With --fork the script runs in a child, which becomes the first process of the new pid
  // namespace; private propagation keeps its mounts from reaching the host.
  options.args = {
      "--pid",         "--fork",  "--mount", "--uts",
      "--propagation", "private", "bash",    std::string(VELMOR_SOURCE_DIR) + "/tests/support/systemd_box.sh",
      folder.string()};
  options.output_file = folder / "unshare.out";
  auto unshare = ChildProcess::spawn(options);
  if (!unshare) return std::move(unshare).take_error();
  // Usable only until unshare is moved into the box below; from then on the box's destructor does
  // the cleaning up.
  auto failed = [&](const std::string& why) {
    kill_tree(unshare->pid());
    unshare->wait();
    return fail(why + ": " + read_file(folder / "unshare.out").value_or("") +
                read_file(folder / "systemd.log").value_or(""));
  };
  pid_t systemd = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !systemd; std::this_thread::sleep_for(50ms)) {
    if (unshare->poll()) return failed("the box ended");
    if (std::chrono::steady_clock::now() > deadline) return failed("no systemd in the box");
    std::string pid = read_file(folder / "pid").value_or("");
    // The newline shows that the number is complete: a read that caught "12" of "1234\n" is tried
    // again.
    if (pid.ends_with('\n')) systemd = std::stoi(pid);
  }
  std::unique_ptr<SystemdBox> box(new SystemdBox(folder, std::move(*unshare), systemd));
  for (auto deadline = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(100ms)) {
    std::string state = box->run({"systemctl", "is-system-running"}, 10s).output;
    // Degraded means that startup finished but some unit failed, which is enough to run commands.
    if (state == "running\n" || state == "degraded\n") return box;
    if (std::chrono::steady_clock::now() > deadline) return fail("systemd in the box says: " + state);
  }
}

SystemdBox::~SystemdBox() {
  ::kill(systemd_, SIGKILL);
  // When the first process of a pid namespace dies, the kernel kills the rest, so one signal
  // empties the box.
  unshare_.wait(30s);
  // The groups it made under its own, deepest first, once their processes are gone.
  for (const char* hierarchy : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
    fs::path own = fs::path(hierarchy) / ("velmor-box-" + std::to_string(systemd_));
    std::error_code error;
    if (!fs::is_directory(own, error)) continue;
    std::vector<fs::path> groups = {own};
    for (auto it = fs::recursive_directory_iterator(own, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error)) groups.push_back(it->path());
    }
    // A control group that still has child groups cannot be removed, so paths with more components
    // come first.
    std::sort(groups.begin(), groups.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const fs::path& group : groups) {
      // Removal fails while a dying process is still in the group, so each group gets up to 100
      // tries 50 ms apart, about 5 seconds.
      for (int attempt = 0; attempt < 100 && fs::exists(group, error); ++attempt) {
        if (fs::remove(group, error)) break;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

SystemdBox::Ran SystemdBox::run(const std::vector<std::string>& command, std::chrono::seconds timeout) const {
  static int runs = 0;
  SpawnOptions options;
  options.program = "nsenter";
  options.args = {"-t", std::to_string(systemd_), "-m", "-p", "--"};
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.output_file = folder_ / ("run-" + std::to_string(++runs) + ".out");
  auto child = ChildProcess::spawn(options);
  if (!child) return {-1, child.error()};
  auto status = child->wait(timeout);
  // On a time-out the command's process tree is killed and reaped; the caller gets -1 with
  // whatever output was written by then.
  if (!status) {
    kill_tree(child->pid());
    child->wait();
  }
  return {status ? status->code : -1, read_file(options.output_file).value_or("")};
}

fs::path SystemdBox::outside(const fs::path& inside) const {
  static const std::pair<const char*, const char*> replaced[] = {
      {"/etc", "etc"},   {"/var", "var"},   {"/opt", "opt"},
      {"/home", "home"}, {"/root", "root"}, {"/usr/share/applications", "applications"}};
  std::string text = inside.lexically_normal().string();
  for (const auto& [system, ours] : replaced) {
    std::string prefix = system;
    if (text == prefix) return replaced_root() / ours;
    // The added slash keeps a sibling such as /etcetera from matching /etc.
    if (text.starts_with(prefix + "/")) return replaced_root() / ours / text.substr(prefix.size() + 1);
  }
  return inside;
}
