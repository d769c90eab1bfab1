#include "os/shell.h"

#include "os/process.h"

void open_in_browser(const std::string& url) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {url};
  (void)ChildProcess::spawn(options);  // whether a browser came up is not looked at
}
