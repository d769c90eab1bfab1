// The graphics card: the NVIDIA management library (NVML), loaded at run
// time and bound by function name, on the first GPU; and the GPU memory of
// each process from the kernel's DRM fdinfo. An NvmlDevice belongs to one
// thread (the monitor's); the library stays loaded once opened.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct NvmlUtilization {
  uint32_t gpu = 0;     // percent
  uint32_t memory = 0;  // percent of time the memory controller was busy
};

struct NvmlMemory {
  uint64_t total = 0;  // bytes
  uint64_t used = 0;
};

class NvmlDevice {
 public:
  // Loads the library, initialises it and opens GPU index 0. Nullopt when
  // any of that fails; the library is then unloaded again.
  static std::optional<NvmlDevice> open(const std::string& library);

  // Bytes up to the first NUL of what the library wrote (empty when it wrote nothing).
  const std::string& name() const { return name_; }
  const std::string& driver() const { return driver_; }

  bool has_function(const char* function) const;
  // Each reading is nullopt when its function is missing or returns an error.
  std::optional<NvmlUtilization> utilization() const;
  std::optional<NvmlMemory> memory() const;
  std::optional<uint64_t> throttle_reasons() const;
  // A function of (device, unsigned* value).
  std::optional<uint32_t> get_u32(const char* function) const;
  // A function of (device, unsigned argument, unsigned* value).
  std::optional<uint32_t> get_u32_with(const char* function, uint32_t argument) const;
  // A function of (device, unsigned* percent, unsigned* sampling period).
  std::optional<uint32_t> get_util(const char* function) const;
  // The process ids of a running-process list function; empty when it is
  // missing, fails or lists more than 128 processes.
  std::vector<uint32_t> running_processes(const char* function) const;

 private:
  NvmlDevice(void* library, void* device) : library_(library), device_(device) {}
  void* symbol(const char* function) const;

  void* library_ = nullptr;
  void* device_ = nullptr;
  std::string name_;
  std::string driver_;
};

// Whether this machine has DRM devices whose clients report memory in fdinfo.
bool drm_present(const std::filesystem::path& dev_root);
// Dedicated (on-card) memory in bytes of each process that holds a DRM
// client, read from the fdinfo of its /dev/dri descriptors.
std::map<uint32_t, int64_t> drm_process_gpu_memory(const std::filesystem::path& proc_root);
