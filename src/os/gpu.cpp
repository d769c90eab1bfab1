/*
 * Gathers GPU figures from two independent sources. NvmlDevice::open() loads a shared library,
 * binds four functions by name and keeps the library handle and device pointer; each later reading
 * looks up its own function on demand and turns a missing symbol or a non-zero return into
 * nullopt. The second half needs no library: drm_process_gpu_memory() walks a proc folder, picks
 * the descriptors that link into /dev/dri/ and adds up the sizes that read_drm_client() parses
 * from their fdinfo. The structs at the top are handed to the library as raw memory, so their
 * field order and size are part of each call.
 */
#include "os/gpu.h"

#include <dlfcn.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// NVML's interface as far as it is used here: every function returns 0 on
// success; the device is an opaque pointer.
using NvmlReturn = int;
using NvmlHandle = void*;

struct NvmlUtilizationRecord {
  unsigned int gpu;
  unsigned int memory;
};

struct NvmlMemoryRecord {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// Four bytes of version, four of padding and four 8-byte counters make 40. The size also enters
// the version word below: 40 | 2 << 24 is 0x02000028, so a changed struct would announce a
// different layout to the library.
static_assert(sizeof(NvmlMemoryRecord) == 40);
// The record's size in the low bits, its version 2 in the top byte.
constexpr unsigned int nvml_memory_v2 = sizeof(NvmlMemoryRecord) | (2u << 24);

struct NvmlProcessRecord {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};
// The library fills an array of these, so a wrong size would misplace each record after the first:
// 4 bytes, 4 of padding, 8, 4 and 4 make 24.
static_assert(sizeof(NvmlProcessRecord) == 24);

constexpr unsigned int text_buffer_size = 96;
constexpr unsigned int process_list_size = 128;

// The length is bounded by the buffer, so 96 bytes without a NUL give a string of 96 characters
// instead of a read past the end.
std::string up_to_nul(const std::array<char, text_buffer_size>& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

template <class Function>
Function bind(void* library, const char* name) {
  // A missing symbol stays null through the cast, which callers test. The signature is the
  // caller's word alone; nothing compares it with the real function.
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

std::optional<NvmlDevice> NvmlDevice::open(const std::string& library_path) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of other libraries' lookups.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  auto init = bind<NvmlReturn (*)()>(library, "nvmlInit_v2");
  auto by_index = bind<NvmlReturn (*)(unsigned int, NvmlHandle*)>(library, "nvmlDeviceGetHandleByIndex_v2");
  auto get_name = bind<NvmlReturn (*)(NvmlHandle, char*, unsigned int)>(library, "nvmlDeviceGetName");
  auto get_driver = bind<NvmlReturn (*)(char*, unsigned int)>(library, "nvmlSystemGetDriverVersion");
  NvmlHandle device = nullptr;
  // The order matters: init() runs only once all four symbols are found, and by_index() only after
  // init() has succeeded.
  if (!init || !by_index || !get_name || !get_driver || init() != 0 || by_index(0, &device) != 0) {
    dlclose(library);
    return std::nullopt;
  }
  NvmlDevice opened(library, device);
  std::array<char, text_buffer_size> buffer{};
  // The result is ignored because the name is optional: the buffer starts zeroed, so a call that
  // writes nothing yields an empty string.
  get_name(device, buffer.data(), text_buffer_size);
  opened.name_ = up_to_nul(buffer);
  // Without this, a driver query that wrote nothing would return the device name again.
  buffer.fill(0);
  get_driver(buffer.data(), text_buffer_size);
  opened.driver_ = up_to_nul(buffer);
  return opened;
}

void* NvmlDevice::symbol(const char* function) const { return dlsym(library_, function); }

bool NvmlDevice::has_function(const char* function) const { return symbol(function) != nullptr; }

std::optional<NvmlUtilization> NvmlDevice::utilization() const {
  auto call = reinterpret_cast<NvmlReturn (*)(NvmlHandle, NvmlUtilizationRecord*)>(
      symbol("nvmlDeviceGetUtilizationRates"));
  NvmlUtilizationRecord record{0, 0};
  if (!call || call(device_, &record) != 0) return std::nullopt;
  return NvmlUtilization{record.gpu, record.memory};
}

std::optional<NvmlMemory> NvmlDevice::memory() const {
  auto call =
      reinterpret_cast<NvmlReturn (*)(NvmlHandle, NvmlMemoryRecord*)>(symbol("nvmlDeviceGetMemoryInfo_v2"));
  NvmlMemoryRecord record{};
  // NVML reads this field to learn which record layout the caller uses, so it must be set before
  // the call.
  record.version = nvml_memory_v2;
  if (!call || call(device_, &record) != 0) return std::nullopt;
  return NvmlMemory{record.total, record.used};
}

std::optional<uint64_t> NvmlDevice::throttle_reasons() const {
  auto call = reinterpret_cast<NvmlReturn (*)(NvmlHandle, unsigned long long*)>(
      symbol("nvmlDeviceGetCurrentClocksThrottleReasons"));
  unsigned long long mask = 0;
  if (!call || call(device_, &mask) != 0) return std::nullopt;
  return mask;
}

// `function` must name a function of exactly this shape. dlsym knows no types, so another
// signature would compile and then be called with the wrong arguments.
std::optional<uint32_t> NvmlDevice::get_u32(const char* function) const {
  auto call = reinterpret_cast<NvmlReturn (*)(NvmlHandle, unsigned int*)>(symbol(function));
  unsigned int value = 0;
  if (!call || call(device_, &value) != 0) return std::nullopt;
  return value;
}

std::optional<uint32_t> NvmlDevice::get_u32_with(const char* function, uint32_t argument) const {
  auto call = reinterpret_cast<NvmlReturn (*)(NvmlHandle, unsigned int, unsigned int*)>(symbol(function));
  unsigned int value = 0;
  if (!call || call(device_, argument, &value) != 0) return std::nullopt;
  return value;
}

std::optional<uint32_t> NvmlDevice::get_util(const char* function) const {
  auto call = reinterpret_cast<NvmlReturn (*)(NvmlHandle, unsigned int*, unsigned int*)>(symbol(function));
  unsigned int value = 0;
  // Only here to give the library a place to write its second result; the value is dropped.
  unsigned int sampling_period = 0;
  if (!call || call(device_, &value, &sampling_period) != 0) return std::nullopt;
  return value;
}

std::vector<uint32_t> NvmlDevice::running_processes(const char* function) const {
  auto call =
      reinterpret_cast<NvmlReturn (*)(NvmlHandle, unsigned int*, NvmlProcessRecord*)>(symbol(function));
  std::vector<uint32_t> pids;
  if (!call) return pids;
  std::array<NvmlProcessRecord, process_list_size> records{};
  // Passed both ways: the capacity of `records` going in, the number of entries coming out.
  unsigned int count = process_list_size;
  if (call(device_, &count, records.data()) != 0) return pids;
  for (unsigned int i = 0; i < std::min(count, process_list_size); ++i) pids.push_back(records[i].pid);
  return pids;
}

// --- DRM fdinfo ---

bool drm_present(const fs::path& dev_root) {
  // With the error_code overload a missing or unreadable folder gives false instead of an
  // exception.
  std::error_code error;
  return fs::is_directory(dev_root / "dri", error);
}

namespace {

// "1234 KiB" -> bytes.
int64_t fdinfo_bytes(std::string_view value) {
  size_t start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  value.remove_prefix(start);
  int64_t number = 0;
  // Parsing stops at the first non-digit. For "\t1234 KiB" the tab is gone by now, number becomes
  // 1234, the unit is " KiB" and the result is 1234 << 10 = 1263616. A value without digits, or
  // too large for 64 bits, counts as 0.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc()) return 0;
  std::string_view unit(end, static_cast<size_t>(value.data() + value.size() - end));
  // Searched for rather than compared, because the unit still carries the blank before it. A
  // number with none of these units is taken as bytes.
  if (unit.find("GiB") != std::string_view::npos) return number << 30;
  if (unit.find("MiB") != std::string_view::npos) return number << 20;
  if (unit.find("KiB") != std::string_view::npos) return number << 10;
  return number;
}

// On-card regions are "vram…" (amdgpu, xe) or "local…" (i915).
bool is_card_region(std::string_view region) {
  return region.starts_with("vram") || region.starts_with("local");
}

struct DrmClient {
  std::string id;
  int64_t total = 0;   // from drm-total-<region>
  int64_t legacy = 0;  // from drm-memory-<region>, which older kernels write instead
  // Kept apart from `total` so that a reported total of 0 is believed and does not fall back to
  // `legacy`.
  bool has_total = false;
};

// A file that cannot be opened gives a client with an empty id, which the caller skips.
DrmClient read_drm_client(const fs::path& fdinfo) {
  DrmClient client;
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Both views point into `line` and hold only until the next getline, so the id is copied out.
    std::string_view key(line.data(), colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    if (key == "drm-client-id") {
      size_t start = value.find_first_not_of(" \t");
      client.id = start == std::string_view::npos ? std::string() : std::string(value.substr(start));
    } else if (key.starts_with("drm-total-") && is_card_region(key.substr(10))) {
      // Regions add up: vram0 with 64 MiB and vram1 with 32 MiB give 96 MiB. The 10 and 11 cut off
      // above and below are the lengths of the two key prefixes.
      client.total += fdinfo_bytes(value);
      client.has_total = true;
    } else if (key.starts_with("drm-memory-") && is_card_region(key.substr(11))) {
      client.legacy += fdinfo_bytes(value);
    }
  }
  return client;
}

}  // namespace

std::map<uint32_t, int64_t> drm_process_gpu_memory(const fs::path& proc_root) {
  std::map<uint32_t, int64_t> memory;
  std::error_code error;
  for (fs::directory_iterator process(proc_root, error), end; !error && process != end;
       process.increment(error)) {
    std::string name = process->path().filename().string();
    uint32_t pid = 0;
    auto [last, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which leaves out entries such as "self".
    if (parse_error != std::errc() || last != name.data() + name.size()) continue;
    // One DRM client can sit behind several descriptors (dup, fork): count it once.
    std::set<std::string> clients_seen;
    // Separate from `error`, so a process that has ended or whose descriptors may not be read is
    // skipped without ending the outer loop.
    std::error_code fd_error;
    for (fs::directory_iterator fd(process->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
         fd.increment(fd_error)) {
      std::error_code link_error;
      fs::path target = fs::read_symlink(fd->path(), link_error);
      if (link_error || !target.string().starts_with("/dev/dri/")) continue;
      DrmClient client = read_drm_client(process->path() / "fdinfo" / fd->path().filename());
      // The set is new for each process, so a client shared by two processes counts once in each
      // of them.
      if (client.id.empty() || !clients_seen.insert(client.id).second) continue;
      // The entry is created on first use: a process without a DRM client is absent from the map,
      // while one whose clients report nothing on the card appears with 0.
      memory[pid] += client.has_total ? client.total : client.legacy;
    }
  }
  return memory;
}
