/*
 * Fails on every call, without reading the path it is given.
 */
#include "watch.h"

Status run_watch(const fs::path&) { return fail("the watch mode is not built yet"); }
