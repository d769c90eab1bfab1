/*
 * Turns what NVML, DRM and the process list report about the graphics card into JSON for the
 * monitor. The readers are settled once and handed back in on each call; nothing else is kept here
 * between calls. Card readings go straight from the device to one object. The program list takes a
 * longer path: processes, memory per pid and NVML's pids are gathered, merged into groups by
 * display name, then written as JSON rows.
 */
#include "monitor/sysmon_gpu.h"

#include <algorithm>
#include <array>
#include <set>

// group_gpu_apps puts this name in place of the process's own, so the job's render forms a group
// apart from other Blender processes.
const char* const render_app_name = "Velmor render (Blender)";

GpuReaders start_gpu_readers(const GpuReaderOptions& options) {
  GpuReaders readers;
  // Either source may be missing: an empty nvml makes read_gpu_info answer {"ok": false}, and
  // without drm_memory the program list rests on NVML's pids alone.
  readers.nvml = NvmlDevice::open(options.nvml_library);
  readers.drm_memory = drm_present(options.dev_root);
  readers.proc_root = options.proc_root;
  return readers;
}

namespace {

struct ThrottleReason {
  uint64_t bit;
  const char* text;
};

// Tested in this order, so a mask of 0x24 gives "power cap" and then "thermal (software)". A bit
// that is not in the table adds no text.
constexpr std::array<ThrottleReason, 8> throttle_reasons = {{
    {0x2, "app clock setting"},
    {0x4, "power cap"},
    {0x8, "hardware slowdown"},
    {0x10, "sync boost"},
    {0x20, "thermal (software)"},
    {0x40, "thermal (hardware)"},
    {0x80, "power brake"},
    {0x100, "display clocks"},
}};

// Tests whether a reading exists, not its value: a reading of 0 stays 0.
Json json_or_null(const std::optional<uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json watts_or_null(const std::optional<uint32_t>& milliwatts) {
  return milliwatts ? Json(static_cast<double>(*milliwatts) / 1000.0) : Json(nullptr);
}

// A double, so that the division keeps fractions: 1572864 bytes become 1.5.
constexpr double bytes_per_mib = 1048576.0;
constexpr int64_t gpu_memory_threshold = 41943040;  // 40 MiB
constexpr size_t max_gpu_apps = 12;

}  // namespace

Json read_gpu_info(const std::optional<NvmlDevice>& nvml) {
  Json unusable = {{"ok", false}};
  // The utilization function must exist, but its call may still fail: then only util and mem_util
  // are null. A failed memory reading makes the whole card unusable.
  if (!nvml || !nvml->has_function("nvmlDeviceGetUtilizationRates")) return unusable;
  auto utilization = nvml->utilization();
  auto memory = nvml->memory();
  if (!memory) return unusable;

  Json info;
  info["ok"] = true;
  info["name"] = utf8_lossy(nvml->name());
  info["driver"] = utf8_lossy(nvml->driver());
  info["util"] = utilization ? Json(utilization->gpu) : Json(nullptr);
  info["mem_util"] = utilization ? Json(utilization->memory) : Json(nullptr);
  info["mem_used"] = static_cast<double>(memory->used) / bytes_per_mib;
  info["mem_total"] = static_cast<double>(memory->total) / bytes_per_mib;
  info["power"] = watts_or_null(nvml->get_u32("nvmlDeviceGetPowerUsage"));
  info["power_limit"] = watts_or_null(nvml->get_u32("nvmlDeviceGetEnforcedPowerLimit"));
  Json throttle = Json::array();
  // A failed call counts as a mask without bits, so this key is then an empty array, not null.
  uint64_t mask = nvml->throttle_reasons().value_or(0);
  for (const ThrottleReason& reason : throttle_reasons) {
    if (mask & reason.bit) throttle.push_back(reason.text);
  }
  info["throttle"] = std::move(throttle);
  // The number passed along selects what the NVML function reports, so one function serves two
  // keys: clock asks with 0 and mclock with 2.
  info["temp"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetTemperature", 0));
  info["temp_limit"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetTemperatureThreshold", 1));
  info["clock"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetClockInfo", 0));
  info["clock_max"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetMaxClockInfo", 0));
  info["mclock"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetClockInfo", 2));
  info["mclock_max"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetMaxClockInfo", 2));
  info["fan"] = json_or_null(nvml->get_u32("nvmlDeviceGetFanSpeed"));
  info["pstate"] = json_or_null(nvml->get_u32("nvmlDeviceGetPerformanceState"));
  info["pcie_gen"] = json_or_null(nvml->get_u32("nvmlDeviceGetCurrPcieLinkGeneration"));
  info["pcie_width"] = json_or_null(nvml->get_u32("nvmlDeviceGetCurrPcieLinkWidth"));
  info["pcie_tx"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetPcieThroughput", 0));
  info["pcie_rx"] = json_or_null(nvml->get_u32_with("nvmlDeviceGetPcieThroughput", 1));
  info["enc"] = json_or_null(nvml->get_util("nvmlDeviceGetEncoderUtilization"));
  info["dec"] = json_or_null(nvml->get_util("nvmlDeviceGetDecoderUtilization"));
  return info;
}

std::vector<GpuApp> group_gpu_apps(const std::vector<ProcessEntry>& processes,
                                   const std::map<uint32_t, int64_t>& gpu_memory,
                                   const std::vector<uint32_t>& nvml_pids, const CurrentRender& render) {
  std::map<uint32_t, std::string> names;
  for (const ProcessEntry& process : processes) names[process.pid] = process.name;

  std::vector<uint32_t> candidates;
  std::set<uint32_t> seen;
  for (const auto& [pid, bytes] : gpu_memory) {
    // The size test comes first, so a pid at or below the threshold is not marked as seen. NVML's
    // list can still bring it in below, and its small amount is then counted.
    if (bytes > gpu_memory_threshold && seen.insert(pid).second) candidates.push_back(pid);
  }
  for (uint32_t pid : nvml_pids) {
    // A pid that NVML lists twice, or that already passed the memory test, must not raise count
    // and vram twice.
    if (seen.insert(pid).second) candidates.push_back(pid);
  }

  std::map<std::string, GpuApp> groups;
  for (uint32_t pid : candidates) {
    auto name = names.find(pid);
    // A process without an entry in the process list has no name to group under and is left out.
    if (name == names.end()) continue;
    // The pid counts only while a job is set; without one, no process is marked as the render.
    bool is_render = render.job_id && pid == render.pid;
    std::string display = is_render ? render_app_name : name->second;
    auto [group, created] = groups.try_emplace(display);
    if (created) {
      group->second.name = display;
      group->second.render = is_render;
    }
    // A pid known only from NVML adds to count but brings no bytes, so a group can show a vram of
    // 0.
    auto memory = gpu_memory.find(pid);
    group->second.vram += memory == gpu_memory.end() ? 0 : memory->second;
    group->second.count += 1;
  }

  std::vector<GpuApp> apps;
  for (auto& [display, app] : groups) apps.push_back(std::move(app));
  // The map gave ascending names; a stable sort keeps them for equal memory.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const GpuApp& a, const GpuApp& b) { return a.vram > b.vram; });
  // Cut after sorting, so the groups with the least memory are the ones dropped.
  if (apps.size() > max_gpu_apps) apps.resize(max_gpu_apps);
  return apps;
}

std::vector<GpuApp> build_gpu_apps(const GpuReaders& readers, const CurrentRender& render) {
  std::vector<ProcessEntry> processes = list_processes(readers.proc_root);
  std::map<uint32_t, int64_t> memory;
  // When DRM gives nothing, the map stays empty and every listed program shows a vram of 0.
  if (readers.drm_memory) memory = drm_process_gpu_memory(readers.proc_root);
  std::vector<uint32_t> nvml_pids;
  if (readers.nvml) {
    for (const char* list :
         {"nvmlDeviceGetGraphicsRunningProcesses_v3", "nvmlDeviceGetComputeRunningProcesses_v3"}) {
      auto pids = readers.nvml->running_processes(list);
      nvml_pids.insert(nvml_pids.end(), pids.begin(), pids.end());
    }
  }
  return group_gpu_apps(processes, memory, nvml_pids, render);
}

Json gpu_apps_json(const std::vector<GpuApp>& apps) {
  // Starts as an array so that no programs gives [] and not null.
  Json list = Json::array();
  for (const GpuApp& app : apps) {
    list.push_back({{"count", app.count}, {"name", app.name}, {"render", app.render}, {"vram", app.vram}});
  }
  return list;
}
