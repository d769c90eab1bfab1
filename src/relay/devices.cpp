/*
 * Keeps the paired phones as a JSON array on disk and finds the entry a token belongs to. No copy
 * stays in memory: each operation reads the file again, and those that change it hold the list
 * mutex from load to save. Pairing and removal let the mutex go before they sync, because the sync
 * may wait in relay_send for room in the queue.
 */
#include "relay/devices.h"

#include "relay/client.h"
#include "runtime/app.h"

namespace {

std::mutex devices_list_lock;

constexpr size_t max_devices = 10;
// In seconds. Lookups within this step of the stored last_seen leave the file alone, so a busy
// phone does not cause a write per request.
constexpr double last_seen_step = 60;

// Equal lengths, then every byte compared without stopping early.
bool same_secret_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // OR collects the differing bits of every pair, so the time taken does not tell where the first
  // mismatch is.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// contains comes first because operator[] on a const object must not be asked for a missing key.
bool relay_configured() {
  const Json& config = app().config;
  return config.contains("relay") && config["relay"].is_object();
}

}  // namespace

fs::path devices_path() { return app().data / "auth" / "devices.json"; }

Json::array_t load_devices() {
  auto list = read_json_file(devices_path());
  if (!list || !list->is_array()) return {};
  return list->get<Json::array_t>();
}

void save_devices(const Json::array_t& list) {
  if (Status saved = write_json_atomic(devices_path(), Json(list)); !saved) {
    log_line("cannot save devices: " + saved.error());
  }
}

std::unique_lock<std::mutex> lock_devices_list() { return std::unique_lock(devices_list_lock); }

std::string pair_device(const std::string& name) {
  std::string token = "za_" + random_token();
  std::string cleaned = sanitize_label(name, "()", 40, "Android phone");
  {
    auto guard = lock_devices_list();
    Json::array_t list = load_devices();
    double now = now_secs();
    list.push_back(Json{{"id", random_id()},
                        {"name", cleaned},
                        {"hash", sha256_hex(token)},
                        {"created", now},
                        {"last_seen", now}});
    // New entries go to the back, so the front holds the oldest pairing: with 11 entries, end() -
    // 10 is the second and one is erased.
    if (list.size() > max_devices) list.erase(list.begin(), list.end() - max_devices);
    save_devices(list);
  }
  log_line("app paired: " + cleaned);
  sync_relay_devices();
  return token;
}

bool remove_device(const std::string& id) {
  bool removed = false;
  {
    auto guard = lock_devices_list();
    Json::array_t list = load_devices();
    size_t before = list.size();
    std::erase_if(list, [&](const Json& entry) { return json_str(entry, "id") == id; });
    save_devices(list);
    removed = list.size() < before;
  }
  if (removed) {
    log_line("app device removed");
    sync_relay_devices();
  }
  return removed;
}

std::vector<std::string> device_hashes() {
  std::vector<std::string> hashes;
  for (const Json& entry : load_devices()) hashes.push_back(json_str(entry, "hash"));
  return hashes;
}

Json list_devices() {
  Json shown = Json::array();
  for (const Json& entry : load_devices()) {
    shown.push_back(Json{{"id", member_or_null(entry, "id")},
                         {"name", member_or_null(entry, "name")},
                         {"created", member_or_null(entry, "created")},
                         {"last_seen", member_or_null(entry, "last_seen")}});
  }
  return shown;
}

void sync_relay_devices() {
  if (!relay_configured()) return;
  // The whole set goes out each time, not the change, so a sync lost for want of a connection is
  // made good by the next.
  relay_send(Json{{"devices", device_hashes()}});
}

void relay_devices_thread() { sync_relay_devices(); }

std::optional<Json> find_paired_device(const std::string& token) {
  if (token.size() < 3 || !token.starts_with("za_")) return std::nullopt;
  std::string hash = sha256_hex(token);
  auto guard = lock_devices_list();
  Json::array_t list = load_devices();
  for (Json& entry : list) {
    if (!same_secret_hash(json_str(entry, "hash"), hash)) continue;
    const Json& seen = member_or_null(entry, "last_seen");
    // A missing or non-numeric last_seen counts as 0, which is always old enough to be replaced.
    double last_seen = seen.is_number() ? seen.get<double>() : 0;
    double now = now_secs();
    if (now - last_seen > last_seen_step) {
      entry["last_seen"] = now;
      save_devices(list);
    }
    return entry;
  }
  return std::nullopt;
}
