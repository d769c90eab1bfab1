// The owner's paired phones in devices.json: pairing makes a phone token
// ("za_" + 32 random bytes in base64url, shown once, stored as its SHA-256),
// removal forgets one, and every change (and every new relay connection)
// tells the relay the set of token hashes it may admit (a device sync).
// Writers serialise on the devices-list mutex; readers take no lock. Any
// thread; sync_relay_devices is never called with the mutex held.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "base/util.h"

fs::path devices_path();  // <data>/auth/devices.json
// The stored phones; empty when the file is missing, unreadable or not an array.
Json::array_t load_devices();
// Writes the list whole; a failure is logged "cannot save devices: {}".
void save_devices(const Json::array_t& list);
// Held for every read-modify-write of devices.json.
std::unique_lock<std::mutex> lock_devices_list();

// Stores a new phone under its cleaned name (at most 10 are kept, oldest
// dropped), logs "app paired: {}", syncs the relay and gives the token.
std::string pair_device(const std::string& name);
// True when a phone with this id was removed (then logged and synced).
bool remove_device(const std::string& id);
// The stored token hashes in file order ("" for an entry without one).
std::vector<std::string> device_hashes();
// [{id, name, created, last_seen}] in file order.
Json list_devices();
// Sends {"devices": [hashes]} through the relay when a relay is configured.
void sync_relay_devices();
// Thread body: one device sync, at the start of every relay connection.
void relay_devices_thread();

// The paired phone whose stored hash matches this token, compared over all
// bytes; its last_seen moves to now when it is more than 60 s old. None when
// the token is not "za_..." or matches no phone.
std::optional<Json> find_paired_device(const std::string& token);
