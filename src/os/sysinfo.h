// Readers of the machine's counters: processor times, memory, network
// adapters, physical disks, fixed drives, uptime and the processor's name.
// Each reader takes the folder that stands for /proc or /sys, so tests can
// hand it a tree of fixture files. Stateless; any thread may call them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct CpuTimes {
  int64_t idle = 0;   // idle and waiting for I/O, in clock ticks
  int64_t total = 0;  // every state, in clock ticks
};

// One entry per logical processor, in the order the kernel lists them.
std::vector<CpuTimes> read_cpu_times(const std::filesystem::path& proc_root);

struct MemoryInfo {
  uint64_t total = 0;
  uint64_t used = 0;          // total less what is available without swapping
  uint64_t commit_total = 0;  // RAM plus swap
  uint64_t commit_used = 0;   // RAM in use plus swap in use, never above commit_total
};

// All zeros when meminfo cannot be read.
MemoryInfo read_memory(const std::filesystem::path& proc_root);

// One network interface as the kernel reports it.
struct NetRow {
  std::string name;
  std::string description;  // the interface's alias, else its name
  bool ethernet_or_wireless = false;
  bool running = false;
  bool physical = false;         // backed by a device, not a software interface
  std::string hardware_address;  // raw bytes, at most 8
  uint32_t in_octets = 0;        // 32-bit counters: they wrap
  uint32_t out_octets = 0;
};

struct NetOctets {
  uint32_t in = 0;
  uint32_t out = 0;
};
using NetCounters = std::map<std::string, NetOctets>;  // by hardware address

std::vector<NetRow> read_net_rows(const std::filesystem::path& sys_root);
// The counted adapters: running, physical, Ethernet or wireless, and no
// virtual-adapter word in the description. An adapter listed twice counts
// once, with the larger counters.
NetCounters net_counters(const std::vector<NetRow>& rows);

struct DiskCounters {
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  int64_t busy_ms = 0;   // time the disk spent doing I/O
  int64_t query_ms = 0;  // when the counters were taken (boot-time clock)
};
using DiskCountersMap = std::map<std::string, DiskCounters>;  // by device name

// The first eight physical disks (whole disks with a device behind them).
DiskCountersMap read_disk_counters(const std::filesystem::path& proc_root,
                                   const std::filesystem::path& sys_root, int64_t query_ms);

// Mount points of fixed, block-device-backed file systems, each device once,
// in mount-table order.
std::vector<std::filesystem::path> read_fixed_mounts(const std::filesystem::path& proc_root,
                                                     const std::filesystem::path& sys_root);

// Seconds since the machine started, suspended time included.
double boot_clock_secs();

// The processor's model name, or "CPU".
std::string read_cpu_name(const std::filesystem::path& proc_root);
