#include "os/shell.h"

#include <cstdlib>
#include <thread>

#include "os/process.h"
#include "os/user_session.h"

void open_in_browser(const std::string& url) {
  // Tests name a recording stand-in for the desktop's opener.
  const char* opener = std::getenv("VELMOR_URL_OPENER");
  SpawnOptions options;
  options.program = opener && *opener ? opener : "xdg-open";
  options.args = {url};
  start_in_invoking_session(options);  // the browser of the person who ran setup, not root's
  auto child = ChildProcess::spawn(options);
  if (!child) return;  // whether a browser came up is not looked at
  std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
}
