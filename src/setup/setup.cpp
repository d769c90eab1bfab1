#include "setup/setup.h"

Status setup_main(const std::vector<std::string>&) { return fail("setup is not built yet"); }
