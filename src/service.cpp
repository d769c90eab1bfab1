/*
 * Refuses service mode: the call returns an error, whatever the path.
 */
#include "service.h"

Status run_service(const fs::path&) { return fail("the service mode is not built yet"); }
