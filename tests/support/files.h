// Test set-up writes that must not fail silently: they throw on failure.
#pragma once
#include <string>

#include "base/util.h"

void write_bytes(const fs::path& path, const std::string& bytes);
void write_json(const fs::path& path, const Json& value);
