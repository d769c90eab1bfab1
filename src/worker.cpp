#include "worker.h"

Status start_worker(const fs::path&) { return fail("the worker mode is not built yet"); }
