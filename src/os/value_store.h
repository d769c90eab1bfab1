// A small JSON store of named values, where Windows keeps registry values:
// one file holding an object of keys, each an object of text values (the
// uninstall entries setup writes). Written whole (tmp, sync, rename), 0644.
// One process writes it at a time (setup); readers may run at any time.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

using StoreValues = std::map<std::string, std::string>;

// Replaces the values of the key (the other keys stay).
Status store_set_key(const std::filesystem::path& store, const std::string& key, const StoreValues& values);
// Removes the key, and the store (with its folder when empty) after the
// last one; a missing key or store is no failure.
Status store_delete_key(const std::filesystem::path& store, const std::string& key);
// The values of the key; none when the store or the key is missing or unreadable.
std::optional<StoreValues> store_key(const std::filesystem::path& store, const std::string& key);
