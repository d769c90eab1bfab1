/*
 * Turns the kernel's text tables and its interface list into plain structs. The readers of /proc
 * files share one pattern: load the whole file, walk its lines and pick out fields, passing over
 * lines that lack the expected shape. A file that cannot be read counts as empty text, so the
 * reader returns its empty or default result instead of an error. Network figures take two steps:
 * read_net_rows collects the interfaces, then net_counters filters and merges them.
 */
#include "os/sysinfo.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "base/util.h"
#include "os/file.h"

namespace fs = std::filesystem;

namespace {

std::string read_small_file(const fs::path& path) { return read_file(path).value_or(""); }

// The words are views into the caller's line and go stale once that line is changed or read anew.
// Runs of blanks, also at either end, give no empty words.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Reads the leading digits and ignores what follows; a word without a number, or with one too
// large for 64 bits, gives 0.
int64_t to_i64(std::string_view word) {
  int64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// Looks at the entry itself and does not follow it, so a symbolic link counts even when its target
// is absent.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Mount-table fields escape blanks, tabs, line feeds and backslashes as \ooo.
std::string decode_mount_field(std::string_view field) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    // A full escape needs four characters. "\040" gives 0*64 + 4*8 + 0 = 32, a blank; a backslash
    // without three octal digits after it is kept as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      text.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step skips the backslash.
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

}  // namespace

std::vector<CpuTimes> read_cpu_times(const fs::path& proc_root) {
  std::vector<CpuTimes> cores;
  std::istringstream lines(read_small_file(proc_root / "stat"));
  std::string line;
  while (std::getline(lines, line)) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already part of user and nice.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    // The line is now known to belong to one processor: the summary line has a blank where the
    // digit was tested.
    auto words = split_blanks(line);
    CpuTimes times;
    // Words 1 to 8 run from user to steal, which leaves the guest fields out. "cpu0 10 0 5 80 5 0
    // 0 0 0 0" gives a total of 100 and, from words 4 and 5, an idle time of 85.
    for (size_t i = 1; i < words.size() && i <= 8; ++i) {
      int64_t ticks = to_i64(words[i]);
      times.total += ticks;
      if (i == 4 || i == 5) times.idle += ticks;
    }
    cores.push_back(times);
  }
  return cores;
}

MemoryInfo read_memory(const fs::path& proc_root) {
  std::map<std::string, uint64_t, std::less<>> kib;
  std::istringstream lines(read_small_file(proc_root / "meminfo"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto words = split_blanks(std::string_view(line).substr(colon + 1));
    // Values stay in KiB as printed. A line with no value is not stored and later reads as 0.
    if (!words.empty()) kib[line.substr(0, colon)] = static_cast<uint64_t>(to_i64(words[0]));
  }
  auto bytes = [&](std::string_view key) {
    auto it = kib.find(key);
    return it == kib.end() ? uint64_t{0} : it->second * 1024;
  };
  // The values are unsigned, so a plain subtraction would wrap to a huge number if the available
  // part exceeded the total.
  auto in_use = [](uint64_t total, uint64_t available) { return total > available ? total - available : 0; };
  // The presence of the key decides, not its value: a MemAvailable of 0 is used, and MemFree
  // stands in only when that line is missing.
  uint64_t available = kib.count("MemAvailable") ? bytes("MemAvailable") : bytes("MemFree");
  MemoryInfo memory;
  memory.total = bytes("MemTotal");
  memory.used = in_use(memory.total, available);
  // What the machine can hold at once, RAM and swap, and how much of it is taken.
  // Not CommitLimit and Committed_AS: under the kernel's overcommit the promised
  // memory routinely exceeds the limit, so that pair reads above 100 %.
  uint64_t swap_total = bytes("SwapTotal");
  memory.commit_total = memory.total + swap_total;
  // With 8 GiB of RAM, 3 of them available, and 2 GiB of swap, 1 of them free, this is 5 + 1 = 6
  // of 10 GiB.
  memory.commit_used = memory.used + in_use(swap_total, bytes("SwapFree"));
  return memory;
}

std::vector<NetRow> read_net_rows(const fs::path& sys_root) {
  std::vector<NetRow> rows;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return rows;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface appears once for each of its addresses; the AF_PACKET entry is the one with the
    // hardware address and the counters.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_data) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    const auto* stats = static_cast<const rtnl_link_stats*>(entry->ifa_data);
    NetRow row;
    row.name = entry->ifa_name;
    fs::path folder = sys_root / "class" / "net" / row.name;
    std::string alias(trim_white(read_small_file(folder / "ifalias")));
    row.description = alias.empty() ? row.name : alias;
    row.ethernet_or_wireless = link->sll_hatype == ARPHRD_ETHER || link->sll_hatype == ARPHRD_IEEE80211;
    row.running = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    row.physical = entry_exists(folder / "device");
    // The kernel may state a longer address than the 8 bytes sll_addr holds, as InfiniBand's 20,
    // so the copy is capped.
    size_t length = std::min<size_t>(link->sll_halen, 8);
    row.hardware_address.assign(reinterpret_cast<const char*>(link->sll_addr), length);
    row.in_octets = stats->rx_bytes;
    row.out_octets = stats->tx_bytes;
    rows.push_back(std::move(row));
  }
  freeifaddrs(list);
  return rows;
}

NetCounters net_counters(const std::vector<NetRow>& rows) {
  static constexpr std::array<std::string_view, 4> virtual_words = {"Virtual", "Hyper-V", "VMware",
                                                                    "Loopback"};
  NetCounters counters;
  for (const NetRow& row : rows) {
    if (!row.ethernet_or_wireless || !row.running || !row.physical) continue;
    // The match is case-sensitive and also sees an alias, so an adapter whose alias contains
    // "Virtual" is left out.
    bool is_virtual = std::any_of(virtual_words.begin(), virtual_words.end(), [&](std::string_view word) {
      return row.description.find(word) != std::string::npos;
    });
    if (is_virtual) continue;
    // Rows with one hardware address share an entry. Counts of 500 and 700 give 700, not 1200.
    NetOctets& octets = counters[row.hardware_address.substr(0, 8)];
    octets.in = std::max(octets.in, row.in_octets);
    octets.out = std::max(octets.out, row.out_octets);
  }
  return counters;
}

DiskCountersMap read_disk_counters(const fs::path& proc_root, const fs::path& sys_root, int64_t query_ms) {
  DiskCountersMap disks;
  std::istringstream lines(read_small_file(proc_root / "diskstats"));
  std::string line;
  // "major minor name reads merged sectors_read ms writes merged sectors_written ms in_flight io_ms ..."
  // Sectors are always 512 bytes here, whatever the disk's own sector size.
  while (disks.size() < 8 && std::getline(lines, line)) {
    auto words = split_blanks(line);
    if (words.size() < 13) continue;
    std::string name(words[2]);
    // Partitions have no folder directly under /sys/block, so this test drops them too. A name
    // with a slash would lead to a different path.
    if (name.find('/') != std::string::npos || !entry_exists(sys_root / "block" / name / "device")) continue;
    // Words 5 and 9 are the sectors read and written, word 12 the time spent on I/O; 2048 sectors
    // make 1048576 bytes.
    disks[name] = {to_i64(words[5]) * 512, to_i64(words[9]) * 512, to_i64(words[12]), query_ms};
  }
  return disks;
}

std::vector<fs::path> read_fixed_mounts(const fs::path& proc_root, const fs::path& sys_root) {
  std::vector<fs::path> mounts;
  std::set<std::string> devices_seen;
  std::istringstream lines(read_small_file(proc_root / "self" / "mountinfo"));
  std::string line;
  // "id parent major:minor root mount_point options [optional...] - type source super_options"
  while (std::getline(lines, line)) {
    auto words = split_blanks(line);
    // The number of optional fields varies, so the source is found from the lone "-" and not by a
    // fixed index.
    auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || separator == words.end() || words.end() - separator < 3) continue;
    std::string device(words[2]);
    std::string source = decode_mount_field(*(separator + 2));
    if (!source.starts_with("/dev/") || source.starts_with("/dev/loop")) continue;
    fs::path block = sys_root / "dev" / "block" / device;
    // The removable flag belongs to the whole disk, so a partition asks its parent. The system
    // follows the dev/block link before it applies "..", which leads to the disk's folder;
    // shortening this path as text would lose that.
    bool removable =
        trim_white(read_small_file(block / "removable")) == "1" ||
        (entry_exists(block / "partition") && trim_white(read_small_file(block / ".." / "removable")) == "1");
    // The insertion fails for a device already seen, so its first mount point in the table is the
    // one kept.
    if (removable || !devices_seen.insert(device).second) continue;
    mounts.emplace_back(decode_mount_field(words[4]));
  }
  return mounts;
}

double boot_clock_secs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12.345.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
}

std::string read_cpu_name(const fs::path& proc_root) {
  std::istringstream lines(read_small_file(proc_root / "cpuinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    // The key is trimmed because cpuinfo pads it with a tab before the colon. The first value that
    // is not empty wins.
    if (colon == std::string::npos || trim_white(std::string_view(line).substr(0, colon)) != "model name") continue;
    std::string name(trim_white(std::string_view(line).substr(colon + 1)));
    if (!name.empty()) return name;
  }
  return "CPU";
}
