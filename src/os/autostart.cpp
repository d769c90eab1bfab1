/*
 * Manages one .desktop file per name in the autostart folder of the user's config folder. The
 * check, the writer and the remover get their path from autostart_entry_path, so they agree on the
 * file. Without a user folder the check says false and the other two fail.
 */
#include "os/autostart.h"

#include <system_error>

#include "os/file.h"
#include "os/user_folders.h"

std::filesystem::path autostart_entry_in_home(const std::filesystem::path& home, std::string_view name) {
  return home / ".config/autostart" / (std::string(name) + ".desktop");
}

std::optional<std::filesystem::path> autostart_entry_path(std::string_view name) {
  auto folder = user_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "autostart" / (std::string(name) + ".desktop");
}

bool autostart_entry_exists(std::string_view name) {
  auto path = autostart_entry_path(name);
  std::error_code error;
  // Asks about the link itself, so a link whose target is gone still counts as an entry.
  return path && std::filesystem::exists(std::filesystem::symlink_status(*path, error));
}

Status write_autostart_entry(std::string_view name, std::string_view title, std::string_view command) {
  auto path = autostart_entry_path(name);
  if (!path) return fail("no user folder");
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return fail(path->parent_path().string() + ": " + error.message());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(title) + "\nExec=" +
                      std::string(command) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Written beside the target, as x.desktop.tmp for x.desktop, so that the rename stays within one
  // file system and replaces the old entry in one step; a failed write leaves that entry
  // untouched.
  std::filesystem::path temporary = *path;
  temporary += ".tmp";
  if (Status written = write_file_synced(temporary, entry, 0644); !written) return written;
  std::filesystem::rename(temporary, *path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return fail(path->string() + ": " + error.message());
  }
  return {};
}

Status remove_autostart_entry(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return fail("no user folder");
  std::error_code error;
  // remove returns false both when it fails and when the file is missing; only a failure sets
  // error, which picks the message.
  if (!std::filesystem::remove(*path, error)) return fail(path->string() + ": " + (error ? error.message() : "not there"));
  return {};
}
