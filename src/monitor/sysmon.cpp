/*
 * Samples the machine's load and keeps recent results for readers on any thread. Sampler takes
 * baseline counters when constructed; each pass reads them again, turns the differences into rates
 * and percentages, and stores a short sample plus a full status in MonitorHistory. The history's
 * lock guards both, and gpu_summary and history_json build their replies under it. Sampler's own
 * fields have no lock, so its passes must stay on one thread.
 */
#include "monitor/sysmon.h"

#include <algorithm>
#include <cmath>
#include <thread>

// --- the store and its readers ---

void MonitorHistory::store(Json sample, Json status) {
  // Sample and status change under one lock, so a reader never gets a status whose sample is not
  // in the queue yet.
  std::lock_guard guard(lock_);
  samples_.push_back(std::move(sample));
  while (samples_.size() > monitor_history_size) samples_.pop_front();
  latest_ = std::move(status);
}

// Starts from ok = false, which stands when there is no status yet or its gpu part is not an
// object.
Json MonitorHistory::gpu_summary() const {
  std::lock_guard guard(lock_);
  Json summary = {{"ok", false}};
  Json other_apps = Json::array();
  if (latest_) {
    auto gpu = latest_->find("gpu");
    if (gpu != latest_->end() && gpu->is_object()) summary = *gpu;
    auto apps = latest_->find("apps");
    if (apps != latest_->end() && apps->is_array()) {
      for (const Json& app : *apps) {
        // Only an explicit true marks an app as the render; one with a missing or null flag counts
        // among the others.
        if (app.is_object() && app.value("render", Json()) == Json(true)) continue;
        other_apps.push_back(app.is_object() ? app.value("name", Json()) : Json());
      }
    }
  }
  // The count must be taken before the next line moves the array away.
  summary["other_count"] = other_apps.size();
  summary["other_apps"] = std::move(other_apps);
  return summary;
}

namespace {
// Gives nothing for a missing, non-integer or negative number. Unsigned values are read directly
// because a large one would not fit int64_t.
std::optional<uint64_t> sample_seq(const Json& sample) {
  if (!sample.is_object()) return std::nullopt;
  auto seq = sample.find("seq");
  if (seq == sample.end() || !seq->is_number_integer()) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<uint64_t>();
  int64_t value = seq->get<int64_t>();
  return value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value));
}

// JSON has no NaN or infinity, so such values become null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
}  // namespace

Json MonitorHistory::history_json(uint64_t since) const {
  std::lock_guard guard(lock_);
  Json reply = Json::object();
  uint64_t last = 0;
  Json samples = Json::array();
  if (latest_) {
    last = samples_.empty() ? 0 : sample_seq(samples_.back()).value_or(0);
    // A number beyond the newest one belongs to another numbering, such as one from before a
    // restart, so the caller gets everything kept. With last = 40, since = 37 gives samples 38 to
    // 40, while since = 900 gives all.
    uint64_t effective = since <= last ? since : 0;
    if (latest_->is_object()) reply = *latest_;
    for (const Json& sample : samples_) {
      auto seq = sample_seq(sample);
      if (seq && *seq > effective) samples.push_back(sample);
    }
  }
  // These keys are set after the status is copied in, so they win over equal names there.
  reply["now"] = finite_or_null(now_secs());
  reply["seq"] = last;
  reply["samples"] = std::move(samples);
  return reply;
}

MonitorHistory& monitor_history() {
  // Never destroyed: the monitor thread writes into it until the process is gone.
  static MonitorHistory& history = *new MonitorHistory;
  return history;
}

Json gpu_summary() { return monitor_history().gpu_summary(); }

Json history_json(uint64_t since) { return monitor_history().history_json(since); }

// --- the sampler ---

namespace {

constexpr double shortest_interval = 0.2;  // seconds; no rate divides by less
// Limits how long one power reading is taken to have lasted when a pass comes late.
constexpr double longest_energy_interval = 5.0;

// The default source of the current render. It returns an empty record until the app is published,
// and otherwise a copy taken under the lock, so the caller holds no lock while it works.
CurrentRender worker_current_render() {
  if (!app_published()) return {};
  std::lock_guard guard(app().current_lock);
  return app().current;
}

// The scale sets the decimals kept: 10 turns 12.34 into 12.3.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

Json copy_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

Sampler::Sampler(SamplerOptions options, MonitorHistory& history)
    : options_(std::move(options)), history_(history) {
  if (!options_.current_render) options_.current_render = worker_current_render;
  gpu_ = start_gpu_readers(options_.gpu);
  cpu_name_ = read_cpu_name(options_.proc_root);
  // These baselines let the first pass compute differences instead of reporting totals since boot.
  prev_cpu_ = read_cpu_times(options_.proc_root);
  prev_net_ = read_net();
  prev_disk_ = read_disks();
  prev_time_ = options_.clock();
}

NetCounters Sampler::read_net() const {
  return net_counters(options_.net_rows ? options_.net_rows() : read_net_rows(options_.sys_root));
}

DiskCountersMap Sampler::read_disks() const {
  auto query_ms = static_cast<int64_t>(std::llround(options_.uptime() * 1000.0));
  return read_disk_counters(options_.proc_root, options_.sys_root, query_ms);
}

Json Sampler::read_drives() const {
  Json drives = Json::array();
  for (const fs::path& mount : read_fixed_mounts(options_.proc_root, options_.sys_root)) {
    DiskSpace space = disk_space(mount);
    if (space.total == 0) continue;
    // free is capped at total so that used cannot fall below zero.
    drives.push_back({{"free", space.free},
                      {"name", mount.string()},
                      {"total", space.total},
                      {"used", space.total - std::min(space.free, space.total)}});
  }
  return drives;
}

void Sampler::pass() {
  double now = options_.clock();
  double interval = std::max(now - prev_time_, shortest_interval);

  Json gpu = read_gpu_info(gpu_.nvml);
  Json power = copy_or_null(gpu, "power");
  if (power.is_number()) {
    // Watts times seconds over 3600 gives watt-hours: 300 W for 2 s adds about 0.167. A gap of 60
    // s is charged as 5 s.
    energy_ += std::min(interval, longest_energy_interval) * power.get<double>() / 3600.0;
  }

  std::vector<CpuTimes> cpu = read_cpu_times(options_.proc_root);
  Json cores = Json::array();
  int64_t core_sum = 0;
  // Only cores present in both readings are compared, in case the count changed.
  for (size_t i = 0; i < std::min(cpu.size(), prev_cpu_.size()); ++i) {
    int64_t total = cpu[i].total - prev_cpu_[i].total;
    int64_t idle = cpu[i].idle - prev_cpu_[i].idle;
    int64_t busy = 0;
    if (total > 0) {
      // With 200 ticks passed and 150 of them idle, the core was 25% busy. The clamp covers idle
      // counts that step backwards.
      double percent = (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
      busy = std::llround(std::clamp(percent, 0.0, 100.0));
    }
    core_sum += busy;
    cores.push_back(busy);
  }
  // The mean of the rounded core values, to one decimal: 25, 50 and 50 give 41.7. Without cores it
  // is null, which avoids dividing by zero.
  Json load = cores.empty()
                  ? Json(nullptr)
                  : Json(round_to(static_cast<double>(core_sum) / static_cast<double>(cores.size()), 10));

  MemoryInfo memory = read_memory(options_.proc_root);

  NetCounters net = read_net();
  uint64_t net_in = 0;
  uint64_t net_out = 0;
  for (const auto& [address, octets] : net) {
    auto before = prev_net_.find(address);
    // An address first seen now has no earlier count; taking its whole total would show as a false
    // burst.
    if (before == prev_net_.end()) continue;
    // Unsigned 32-bit subtraction: a counter that wrapped still gives its delta.
    net_in += static_cast<uint32_t>(octets.in - before->second.in);
    // For example, 4294967290 followed by 10 gives 16.
    net_out += static_cast<uint32_t>(octets.out - before->second.out);
  }

  DiskCountersMap disks = read_disks();
  int64_t disk_read = 0;
  int64_t disk_written = 0;
  double disk_busy = 0;
  for (const auto& [name, counters] : disks) {
    auto before = prev_disk_.find(name);
    if (before == prev_disk_.end()) continue;
    // Counters that went down (reset) add nothing.
    disk_read += std::max<int64_t>(counters.bytes_read - before->second.bytes_read, 0);
    disk_written += std::max<int64_t>(counters.bytes_written - before->second.bytes_written, 0);
    int64_t query = counters.query_ms - before->second.query_ms;
    if (query > 0) {
      double busy =
          static_cast<double>(counters.busy_ms - before->second.busy_ms) / static_cast<double>(query);
      // Keeps the busiest disk's figure, not a sum: 250 ms busy within 1000 ms is 25%.
      disk_busy = std::max(disk_busy, std::clamp(busy * 100.0, 0.0, 100.0));
    }
  }

  // Tested before the increment, this runs at counts 0, 3, 6; the drive test below, after it, at
  // 1, 11, 21. Other passes repeat the last lists.
  if (passes_ % 3 == 0) apps_ = gpu_apps_json(build_gpu_apps(gpu_, options_.current_render()));
  passes_ += 1;
  if (passes_ % 10 == 1) drives_ = read_drives();

  Json sample = {
      {"seq", passes_},
      {"t", round_to(now, 100)},
      {"gl", copy_or_null(gpu, "util")},
      {"gp", power},
      {"gt", copy_or_null(gpu, "temp")},
      {"vr", copy_or_null(gpu, "mem_used")},
      {"cpu", load},
      {"ram", memory.used},
      {"nd", static_cast<double>(net_in) / interval},
      {"nu", static_cast<double>(net_out) / interval},
      {"dr", static_cast<double>(disk_read) / interval},
      {"dw", static_cast<double>(disk_written) / interval},
  };
  // Built after the sample, because it moves gpu and cores away and the sample still reads from
  // gpu.
  Json status = {
      {"gpu", std::move(gpu)},
      {"cpu", {{"name", cpu_name_}, {"load", load}, {"cores", std::move(cores)}}},
      {"ram",
       {{"total", memory.total},
        {"used", memory.used},
        {"commit_total", memory.commit_total},
        {"commit_used", memory.commit_used}}},
      {"apps", apps_},
      {"drives", drives_},
      {"disk_busy", std::llround(disk_busy)},
      {"disk_ok", !disks.empty()},
      {"energy_wh", round_to(energy_, 100)},
      {"pc_uptime", options_.uptime()},
  };
  history_.store(std::move(sample), std::move(status));

  // The baselines move on together at the end, so a pass that throws earlier leaves them and the
  // next one measures across the whole gap.
  prev_cpu_ = std::move(cpu);
  prev_net_ = std::move(net);
  prev_disk_ = std::move(disks);
  prev_time_ = now;
}

void sysmon_thread(SamplerOptions options, std::chrono::milliseconds period) {
  Sampler sampler(std::move(options), monitor_history());
  for (;;) {
    // Sleeping first gives the counters time to move past the baseline. The period is a pause, not
    // a fixed rate, which is why pass measures its own interval.
    std::this_thread::sleep_for(period);
    try {
      sampler.pass();
    } catch (const std::exception&) {
      // A source that failed in an unforeseen way costs this pass only.
    }
  }
}

// Later calls do nothing, so there is never a second sampler writing into the shared history from
// here.
void start_monitor_once() {
  static std::once_flag started;
  std::call_once(started,
                 [] { std::thread(sysmon_thread, SamplerOptions{}, std::chrono::seconds(1)).detach(); });
}
