// The number of descriptors this process may hold open.
#pragma once
#include "base/result.h"

// Raises the soft limit on open descriptors to the hard limit, so that many
// idle connections cannot starve the job files of descriptors.
// Errors: "cannot raise the open file limit: <system message>".
Status raise_open_file_limit();
