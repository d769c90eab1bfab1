// Test set-up writes that must not fail silently: they throw on failure.
#pragma once
#include <string>

#include "base/util.h"

void write_bytes(const fs::path& path, const std::string& bytes);
void write_json(const fs::path& path, const Json& value);

// The account files of a system under `root` (root, and alice with uid 1000,
// home /home/alice), as setup's useradd --prefix <root> needs them.
void write_account_files(const fs::path& root);
