/*
 * Refuses every call with a fixed failure message; config path and arguments go unread.
 */
#include "ctl.h"

Status ctl_main(const fs::path&, const std::vector<std::string>&) {
  return fail("the ctl command is not built yet");
}
