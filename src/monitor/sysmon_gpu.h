// The graphics card's side of the monitor: the GPU readers settled once when
// the monitor thread starts, the GpuInfo object of every pass, and the list
// of programs that hold GPU memory with the job's render marked. Used by the
// monitor thread only.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/util.h"
#include "os/gpu.h"
#include "os/proc_list.h"
#include "runtime/app.h"

struct GpuReaderOptions {
  std::string nvml_library = "libnvidia-ml.so.1";
  fs::path proc_root = "/proc";
  fs::path dev_root = "/dev";
};

struct GpuReaders {
  std::optional<NvmlDevice> nvml;
  bool drm_memory = false;  // per-process memory can be read from DRM fdinfo
  fs::path proc_root;
};

GpuReaders start_gpu_readers(const GpuReaderOptions& options);

// {"ok": false} without a usable GPU; else every GpuInfo key, a reading
// whose call failed as null.
Json read_gpu_info(const std::optional<NvmlDevice>& nvml);

struct GpuApp {
  uint32_t count = 0;
  std::string name;
  bool render = false;
  int64_t vram = 0;  // bytes
};

extern const char* const render_app_name;

// Groups the candidate processes (more than 40 MiB of GPU memory, or listed
// by NVML) by display name, largest memory first, at most 12.
std::vector<GpuApp> group_gpu_apps(const std::vector<ProcessEntry>& processes,
                                   const std::map<uint32_t, int64_t>& gpu_memory,
                                   const std::vector<uint32_t>& nvml_pids, const CurrentRender& render);
// Gathers the processes, their GPU memory and NVML's lists, then groups them.
std::vector<GpuApp> build_gpu_apps(const GpuReaders& readers, const CurrentRender& render);
Json gpu_apps_json(const std::vector<GpuApp>& apps);
