/*
 * Each change reads the whole JSON object, edits one key in memory and writes the whole file back.
 * Nothing here locks, so two writers at once could lose a change.
 */
#include "os/value_store.h"

#include "base/util.h"

namespace {

Json load(const std::filesystem::path& store) {
  auto value = read_json_file(store);
  // A missing file and one whose top level is no object both read as an empty store.
  return value && value->is_object() ? *value : Json::object();
}

}  // namespace

Status store_set_key(const std::filesystem::path& store, const std::string& key, const StoreValues& values) {
  std::error_code error;
  std::filesystem::create_directories(store.parent_path(), error);
  if (error) return fail(store.parent_path().string() + ": " + error.message());
  Json all = load(store);
  all[key] = values;
  return write_file_atomic(store, json_pretty(all), 0644);
}

Status store_delete_key(const std::filesystem::path& store, const std::string& key) {
  std::error_code error;
  if (!std::filesystem::exists(store, error)) return {};
  Json all = load(store);
  // Returning here leaves the file unwritten when there is nothing to remove.
  if (!all.contains(key)) return {};
  all.erase(key);
  if (!all.empty()) return write_file_atomic(store, json_pretty(all), 0644);
  // The last key gone: nothing of the store stays behind.
  std::filesystem::remove(store, error);
  if (error) return fail(store.string() + ": " + error.message());
  // A folder that holds other files stays, and failing to remove it does not fail the deletion.
  if (std::filesystem::is_empty(store.parent_path(), error)) std::filesystem::remove(store.parent_path(), error);
  return {};
}

std::optional<StoreValues> store_key(const std::filesystem::path& store, const std::string& key) {
  Json all = load(store);
  auto found = all.find(key);
  if (found == all.end() || !found->is_object()) return std::nullopt;
  StoreValues values;
  for (auto& [name, value] : found->items()) {
    // Values that are not text are skipped, not converted.
    if (value.is_string()) values[name] = value.get<std::string>();
  }
  return values;
}
