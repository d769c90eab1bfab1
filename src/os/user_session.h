// The desktop session of the person who ran this program as root through sudo
// or pkexec, so that what is opened for them (the desktop app, the browser)
// runs as them, in their session, and not as root. Any thread.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "os/process.h"

struct UserSession {
  ChildAccount account;
  // This process's environment (sudo keeps DISPLAY and XAUTHORITY) with the
  // user's HOME, USER, LOGNAME and SHELL, XDG_RUNTIME_DIR /run/user/<uid>
  // when it exists, and DBUS_SESSION_BUS_ADDRESS the bus there unless one is set.
  std::map<std::string, std::string> environment;
};

// None unless this process runs as root for another user (SUDO_UID, else
// PKEXEC_UID, naming a uid other than 0 that the account database knows).
std::optional<UserSession> invoking_user_session();

// Starts children in that session when there is one; else leaves them alone.
void start_in_invoking_session(SpawnOptions& options);
