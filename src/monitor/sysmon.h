// The machine monitor. One thread samples the PC once a second for the life
// of the worker (processor, memory, network, disks, drives, GPU) and keeps
// the newest 120 samples and the newest full status in MonitorHistory. That
// thread is the store's only writer; gpu_summary and history_json read it
// from any thread, also before the first pass.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/util.h"
#include "monitor/sysmon_gpu.h"
#include "os/sysinfo.h"
#include "runtime/app.h"

constexpr size_t monitor_history_size = 120;

class MonitorHistory {
 public:
  // Appends the sample (dropping the oldest beyond 120) and replaces the status.
  void store(Json sample, Json status);
  // The latest status's GPU object with other_count and other_apps.
  Json gpu_summary() const;
  // The latest status with now, seq and the samples newer than `since`.
  Json history_json(uint64_t since) const;

 private:
  mutable std::mutex lock_;  // guards samples_ and latest_
  std::deque<Json> samples_;
  std::optional<Json> latest_;
};

// The worker's own store, written by the monitor thread.
MonitorHistory& monitor_history();
Json gpu_summary();
Json history_json(uint64_t since);

// Where the sampler reads the machine; tests point it at fixture files and
// give it their own clocks.
struct SamplerOptions {
  fs::path proc_root = "/proc";
  fs::path sys_root = "/sys";
  GpuReaderOptions gpu;
  std::function<double()> clock = now_secs;          // Unix seconds
  std::function<double()> uptime = boot_clock_secs;  // seconds since boot
  std::function<std::vector<NetRow>()> net_rows;     // empty: read_net_rows(sys_root)
  std::function<CurrentRender()> current_render;     // empty: the worker state's
};

// The monitor's own state between passes: the previous counters, the energy
// sum, the pass count and the lists rebuilt on slower cadences.
class Sampler {
 public:
  // Settles the GPU readers and the processor name, takes the first readings.
  Sampler(SamplerOptions options, MonitorHistory& history);
  // One pass: reads everything, builds the sample and the status, stores them.
  void pass();

 private:
  NetCounters read_net() const;
  DiskCountersMap read_disks() const;
  Json read_drives() const;

  SamplerOptions options_;
  MonitorHistory& history_;
  GpuReaders gpu_;
  std::string cpu_name_;
  std::vector<CpuTimes> prev_cpu_;
  NetCounters prev_net_;
  DiskCountersMap prev_disk_;
  double prev_time_ = 0;
  double energy_ = 0;  // Wh
  uint64_t passes_ = 0;
  Json apps_ = Json::array();
  Json drives_ = Json::array();
};

// The monitor thread's body: a pass after every second of sleep, forever.
[[noreturn]] void sysmon_thread(SamplerOptions options, std::chrono::milliseconds period);
// Starts the monitor thread on the first call; later calls do nothing. Call
// it after the worker state is published.
void start_monitor_once();
