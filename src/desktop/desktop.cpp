#include "desktop/desktop.h"

Status run_app(const fs::path&, const std::vector<std::string>&) {
  return fail("the desktop app is not built yet");
}
