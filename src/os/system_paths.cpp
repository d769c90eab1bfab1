/*
 * Works out where an installation goes, which folders must not be removed, and who runs the
 * program with what rights. The layout is a set of paths under one root, and the removal check
 * compares a folder with that root and with system and home folders after both sides have been
 * normalised alike. Elevation takes two runs of sudo, one for the rights and one for the command,
 * through a helper that turns the child's end into an exit code.
 */
#include "os/system_paths.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include "os/process.h"

namespace fs = std::filesystem;

SystemPaths system_paths(const fs::path& root) {
  SystemPaths paths;
  paths.root = root.empty() ? fs::path("/") : root;
  // The parts have no leading slash: joining an absolute path would replace the root instead of
  // extending it.
  paths.unit_folder = paths.root / "etc/systemd/system";
  paths.applications = paths.root / "usr/share/applications";
  paths.sleep_dropins = paths.root / "etc/systemd/sleep.conf.d";
  paths.store = paths.root / "etc/velmor/setup.json";
  paths.program_default = paths.root / "opt/velmor";
  paths.data_default = paths.root / "var/lib/velmor";
  return paths;
}

namespace {

// Resolves links in the part of the path that exists, so another route to a system folder compares
// equal to it. Trailing slashes go, since "/opt/" and "/opt" would differ, but "/" stays.
fs::path normal(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  if (error) result = path.lexically_normal();
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool is_protected_folder(const SystemPaths& paths, const fs::path& folder) {
  const fs::path target = normal(folder);
  if (target.empty() || target == "/" || target == normal(paths.root)) return true;
  static const char* const system_folders[] = {
      "bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "media", "mnt", "opt", "proc",
      "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var", "usr/bin", "usr/lib", "usr/local",
      "usr/share", "usr/local/bin", "var/lib", "var/log", "var/tmp", "etc/systemd", "etc/systemd/system"};
  // With /tmp/x as root, both /tmp/x/etc and the machine's real /etc match.
  for (const char* name : system_folders) {
    if (target == normal(paths.root / name) || target == normal(fs::path("/") / name)) return true;
  }
  std::error_code error;
  for (auto it = fs::directory_iterator(paths.root / "home", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (target == normal(it->path())) return true;
  }
  if (const char* home = std::getenv("HOME"); home && *home && target == normal(home)) return true;
  setpwent();
  bool home_folder = false;
  while (passwd* entry = getpwent()) {
    if (entry->pw_dir && *entry->pw_dir && target == normal(entry->pw_dir)) home_folder = true;
  }
  endpwent();
  return home_folder;
}

fs::path temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  if (folder && *folder == '/') return folder;
  return "/tmp";
}

bool running_as_administrator() { return ::geteuid() == 0; }

std::string invoking_user_name() {
  if (const char* name = std::getenv("SUDO_USER"); name && *name) return name;
  uid_t uid = ::getuid();
  if (const char* pkexec = std::getenv("PKEXEC_UID"); pkexec && *pkexec) {
    char* end = nullptr;
    unsigned long value = std::strtoul(pkexec, &end, 10);
    // The whole text must be a number: "1000" replaces the real uid, "1000x" leaves it.
    if (end && *end == '\0') uid = static_cast<uid_t>(value);
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A failed lookup, also one whose entry does not fit the buffer, gives an empty name.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return "";
  return found->pw_name;
}

namespace {

// sudo with these arguments on our terminal (its password prompt, and the
// elevated run's own questions, read from it); its exit code.
Result<int> run_sudo(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = "sudo";
  options.args = std::move(args);
  options.output = ChildOutput::terminal;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::move(child).take_error();
  auto status = child->wait();
  if (!status) return fail("sudo: no exit status");
  // A negative code stands for a child ended by a signal; signal 15 gives 143.
  return status->code >= 0 ? status->code : 128 + status->signal;
}

}  // namespace

Result<int> run_elevated(const fs::path& program, const std::vector<std::string>& args) {
  // sudo ends with 1 both when it refuses (a wrong password, no terminal to
  // ask on) and when the program it ran failed, so the rights are asked for
  // first, on their own.
  auto validated = run_sudo({"-v"});
  if (!validated) return std::move(validated).take_error();
  if (*validated != 0) return fail("sudo refused");
  // The "--" ends sudo's own options, so what follows is not read as one.
  std::vector<std::string> command = {"--", program.string()};
  command.insert(command.end(), args.begin(), args.end());
  return run_sudo(std::move(command));
}

bool systemd_running() {
  std::error_code error;
  return fs::is_directory("/run/systemd/system", error);
}
