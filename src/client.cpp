/*
 * Refuses every call with a fixed failure message, ignoring the arguments.
 */
#include "client.h"

Status client_main(const std::vector<std::string>&) { return fail("the client command is not built yet"); }
