/*
 * Runs the system sampler on fixture files, a settable clock and made-up network rows, and checks
 * what it stores in MonitorHistory. Most sampler tests share one order: set the starting counters,
 * construct the Sampler, which takes them as its baseline, change the counters or clock, then call
 * pass(). Each pass stores one sample and the current status, which the tests read back through
 * history_json. Other tests call the network filter, the mount reader or the history store
 * directly, and the last one samples the real machine.
 */
#include "monitor/sysmon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

// An existing file is replaced whole, which is how a fixture moves to its next state. The stream
// is a temporary, so the text is flushed and the file closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A machine made of fixture files, a clock and network rows the test sets.
struct FixtureMachine {
  // Must stay the first member: proc and sys are built from it, and members are initialised in
  // declaration order.
  TempDir folder;
  fs::path proc = folder.path() / "proc";
  fs::path sys = folder.path() / "sys";
  double now = 1700000000.0;
  double uptime = 5000.0;
  std::vector<NetRow> net;

  // Provides the files for a first reading, so a Sampler can be built at once. The blanks around
  // the processor name are deliberate, since the name is expected trimmed.
  FixtureMachine() {
    write(proc / "cpuinfo", "processor\t: 0\nmodel name\t:  Test CPU 9000  \n");
    write(proc / "meminfo",
          "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:    6000 kB\n"
          "SwapTotal:      4000 kB\nSwapFree:      3000 kB\n"
          "CommitLimit:   12000 kB\nCommitted_AS:   30000 kB\n");
    write(proc / "self" / "mountinfo", "");
    set_cpu({{0, 0}});
    set_disks("");
  }

  // (idle, busy) ticks per core.
  void set_cpu(const std::vector<std::pair<int64_t, int64_t>>& cores) {
    std::ostringstream text;
    // The summary row holds fixed numbers that never match the cores, so a load taken from it
    // instead of from the per-core rows would fail the tests.
    text << "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (size_t i = 0; i < cores.size(); ++i) {
      // user nice system idle iowait irq softirq steal guest guest_nice
      text << "cpu" << i << " " << cores[i].second << " 0 0 " << cores[i].first << " 0 0 0 0 7 7\n";
    }
    text << "intr 1 2 3\n";
    write(proc / "stat", text.str());
  }

  void set_disks(const std::string& lines) { write(proc / "diskstats", lines); }
  // The "device" entry is what marks a disk as physical. A name found in diskstats without it,
  // such as loop0, is not counted.
  void add_physical_disk(const std::string& name) { fs::create_directories(sys / "block" / name / "device"); }

  // The callbacks capture this and read the fields at the time of the call, so a test can change
  // now, uptime or net between passes. The machine must therefore outlive the sampler and must not
  // be moved. The library path that does not exist keeps a GPU in the test computer out of the
  // results.
  SamplerOptions options() {
    SamplerOptions options;
    options.proc_root = proc;
    options.sys_root = sys;
    options.gpu.nvml_library = "/nonexistent/libnvidia-ml.so.1";
    options.gpu.proc_root = proc;
    options.gpu.dev_root = folder.path() / "dev";
    options.clock = [this] { return now; };
    options.uptime = [this] { return uptime; };
    options.net_rows = [this] { return net; };
    options.current_render = [] { return CurrentRender{}; };
    return options;
  }
};

// Follows the diskstats columns: sectors read is the third number after the name, sectors written
// the seventh and milliseconds spent on I/O the tenth. Device numbers are the same on each line,
// so disks differ by name only.
std::string disk_line(const std::string& name, int64_t sectors_read, int64_t sectors_written, int64_t io_ms) {
  std::ostringstream line;
  line << " 254 0 " << name << " 1 0 " << sectors_read << " 0 1 0 " << sectors_written << " 0 0 " << io_ms
       << " 0 0 0 0 0 0 0\n";
  return line.str();
}

// The defaults pass each adapter filter, so a test changes just the property it is about. The
// interface name is fixed; rows are told apart by hardware address.
NetRow adapter(const std::string& mac, uint32_t in, uint32_t out, const std::string& description = "eth0") {
  NetRow row;
  row.name = "eth0";
  row.description = description;
  row.ethernet_or_wireless = true;
  row.running = true;
  row.physical = true;
  row.hardware_address = mac;
  row.in_octets = in;
  row.out_octets = out;
  return row;
}

// Asking for samples since 0 returns all that are kept, together with the fields of the latest
// status.
Json latest(const MonitorHistory& history) { return history.history_json(0); }
Json newest_sample(const MonitorHistory& history) { return history.history_json(0)["samples"].back(); }

}  // namespace

TEST(SamplerTest, CoresAndLoadFromProcessorTimes) {
  FixtureMachine machine;
  machine.set_cpu({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  // Busy 10, 11, 0 and 100 percent; a core whose times did not move reads 0.
  machine.set_cpu({{90, 10}, {89, 11}, {100, 0}, {0, 100}, {0, 0}});
  machine.now += 1;
  sampler.pass();
  Json status = latest(history);
  EXPECT_EQ(status["cpu"]["cores"], Json({10, 11, 0, 100, 0}));
  // The mean of all five cores, including the one that did not move: 121 / 5 = 24.2.
  EXPECT_DOUBLE_EQ(status["cpu"]["load"].get<double>(), 24.2);
  EXPECT_EQ(status["cpu"]["name"], "Test CPU 9000");
  EXPECT_EQ(newest_sample(history)["cpu"], status["cpu"]["load"]);
  // Used memory is MemTotal less MemAvailable: 10000 kB, or 10240000 bytes. The commit total is
  // memory plus swap, 20000 kB, and commit used adds the 1000 kB of swap in use to the 10000. The
  // fixture's CommitLimit and Committed_AS would give other numbers, so they must not be the
  // source.
  EXPECT_EQ(
      status["ram"],
      Json({{"commit_total", 20480000}, {"commit_used", 11264000}, {"total", 16384000}, {"used", 10240000}}));
  EXPECT_EQ(newest_sample(history)["ram"], 10240000);
}

TEST(SamplerTest, FourCoresGiveTheirMeanToOneDecimal) {
  FixtureMachine machine;
  machine.set_cpu({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  machine.set_cpu({{90, 10}, {89, 11}, {100, 0}, {0, 100}});
  sampler.pass();
  // 121 / 4 = 30.25, which rounds up to 30.3. The clock has not moved here, so the load depends on
  // processor ticks alone.
  EXPECT_DOUBLE_EQ(latest(history)["cpu"]["load"].get<double>(), 30.3);
}

TEST(SamplerTest, RatesDivideByTheIntervalNeverBelowAFifthOfASecond) {
  struct Case {
    double interval;  // clock advance between passes
    double divisor;
  };
  // Both a short interval and a clock set back end up at 0.2 seconds, so a rate is never negative
  // or divided by zero. With 600 bytes received, the last two cases give 3000 bytes a second.
  const Case cases[] = {{1.0, 1.0}, {30.0, 30.0}, {0.1, 0.2}, {-5.0, 0.2}};
  for (const Case& c : cases) {
    FixtureMachine machine;
    machine.add_physical_disk("vda");
    machine.set_disks(disk_line("vda", 0, 0, 0));
    machine.net = {adapter("\x02\x01\x02\x03\x04\x05", 1000, 2000)};
    MonitorHistory history;
    Sampler sampler(machine.options(), history);
    machine.now += c.interval;
    machine.net = {adapter("\x02\x01\x02\x03\x04\x05", 1000 + 600, 2000 + 1200)};
    machine.set_disks(disk_line("vda", 6, 12, 0));  // 3072 and 6144 bytes
    sampler.pass();
    Json sample = newest_sample(history);
    EXPECT_DOUBLE_EQ(sample["nd"].get<double>(), 600 / c.divisor) << c.interval;
    EXPECT_DOUBLE_EQ(sample["nu"].get<double>(), 1200 / c.divisor) << c.interval;
    EXPECT_DOUBLE_EQ(sample["dr"].get<double>(), 3072 / c.divisor) << c.interval;
    EXPECT_DOUBLE_EQ(sample["dw"].get<double>(), 6144 / c.divisor) << c.interval;
    // The sample time is the clock's own value to hundredths of a second, even when the clock went
    // backwards.
    EXPECT_DOUBLE_EQ(sample["t"].get<double>(), std::round(machine.now * 100) / 100);
  }
}

TEST(SamplerTest, NetworkCountersWrapAndCountEachAdapterOnce) {
  FixtureMachine machine;
  const std::string mac_a = "\x02\xaa\x00\x00\x00\x01";
  const std::string mac_b = "\x02\xbb\x00\x00\x00\x02";
  // The baseline for b takes each counter's larger value on its own: 100 in from the first row and
  // 900 out from the second.
  machine.net = {adapter(mac_a, 4294967000u, 10), adapter(mac_b, 100, 100), adapter(mac_b, 50, 900)};
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  machine.now += 1;
  // a wrapped (496 bytes in); b listed twice counts with the larger counters
  // (100 -> 300 in, 900 -> 1000 out); c is new and adds nothing yet.
  machine.net = {adapter(mac_a, 200, 10), adapter(mac_b, 300, 1000), adapter(mac_b, 10, 20),
                 adapter("\x02\xcc\x00\x00\x00\x03", 5000, 5000)};
  sampler.pass();
  // The 32-bit counter of a runs 296 bytes to its end and 200 beyond, hence 496; b adds 300 - 100.
  // One second has passed, so bytes and rates are equal.
  EXPECT_DOUBLE_EQ(newest_sample(history)["nd"].get<double>(), 496 + 200);
  EXPECT_DOUBLE_EQ(newest_sample(history)["nu"].get<double>(), 100);
}

TEST(NetCountersTest, KeepsOnlyRunningPhysicalAdaptersWithoutVirtualWords) {
  struct Case {
    const char* name;
    NetRow row;
    bool counted;
  };
  // Each of these three rows breaks exactly one condition, so a rejection can have only that
  // cause.
  NetRow not_running = adapter("\x01", 1, 1);
  not_running.running = false;
  NetRow software = adapter("\x02", 1, 1);
  software.physical = false;
  NetRow other_type = adapter("\x03", 1, 1);
  other_type.ethernet_or_wireless = false;
  // Words in the description are matched with their case: "hyper-v switch" is counted while
  // "Hyper-V" is not.
  const Case cases[] = {
      {"plain", adapter("\x04", 1, 1, "Intel Ethernet"), true},
      {"Hyper-V", adapter("\x05", 1, 1, "Hyper-V Virtual Ethernet"), false},
      {"lower-case hyper-v", adapter("\x06", 1, 1, "hyper-v switch"), true},
      {"VMware", adapter("\x07", 1, 1, "VMware Network Adapter"), false},
      {"Loopback", adapter("\x08", 1, 1, "Loopback Pseudo-Interface"), false},
      {"not running", not_running, false},
      {"software interface", software, false},
      {"other link type", other_type, false},
  };
  for (const Case& c : cases) EXPECT_EQ(net_counters({c.row}).size(), c.counted ? 1u : 0u) << c.name;
}

TEST(FixedMountsTest, ListsEachFixedBlockDeviceOnce) {
  TempDir folder;
  fs::path proc = folder.path() / "proc";
  fs::path sys = folder.path() / "sys";
  // The bind mount is dropped because 254:0 is already listed, proc, tmpfs and nfs4 because their
  // major number is 0, and the loop device as not a fixed disk. The number of fields before the
  // lone dash varies, so the file system type has to be found from the dash. The octal \040 in a
  // mount point must come back as a space.
  write(proc / "self" / "mountinfo",
        "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "29 28 254:0 /srv /mnt/bind rw - ext4 /dev/vda rw\n"
        "30 28 0:21 / /proc rw - proc proc rw\n"
        "31 28 0:40 / /tmp rw - tmpfs tmpfs rw\n"
        "32 28 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
        "33 28 8:17 / /media/stick rw shared:5 - vfat /dev/sdb1 rw\n"
        "34 28 8:2 / /home/my\\040files rw shared:1 master:2 - xfs /dev/sda2 rw\n"
        "35 28 0:50 / /mnt/share rw - nfs4 server:/export rw\n");
  // A "partition" file means the removable flag belongs to the parent folder, so 8:17 is dropped.
  // 8:2 has no such file and uses its own flag, and 254:0 has no flag at all and still counts as
  // fixed.
  write(sys / "dev" / "block" / "8:17" / "partition", "1\n");
  write(sys / "dev" / "block" / "removable", "1\n");  // the parent disk of 8:17
  write(sys / "dev" / "block" / "8:2" / "removable", "0\n");
  EXPECT_EQ(read_fixed_mounts(proc, sys), (std::vector<fs::path>{"/", "/home/my files"}));
}

TEST(SamplerTest, DiskCountersResetsNewDisksAndBusyTime) {
  FixtureMachine machine;
  machine.add_physical_disk("vda");
  machine.add_physical_disk("vdb");
  machine.add_physical_disk("vdc");
  // vdc is physical but has no line yet, so the next pass meets it without a baseline.
  machine.set_disks(disk_line("vda", 100, 100, 1000) + disk_line("vdb", 100, 100, 0) +
                    disk_line("loop0", 0, 0, 0));
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  EXPECT_FALSE(latest(history).contains("disk_ok"));  // nothing stored before the first pass

  machine.now += 2;
  machine.uptime += 2;
  // vda: 750 ms busy of 2000; vdb counters reset; vdc is new.
  machine.set_disks(disk_line("vda", 104, 102, 1750) + disk_line("vdb", 2, 2, 0) +
                    disk_line("vdc", 50, 50, 1000));
  sampler.pass();
  Json sample = newest_sample(history);
  // Only vda counts: 4 sectors of 512 bytes over 2 seconds. vdb's counters went down, which must
  // not give a negative or huge rate, and vdc's 50 sectors were read before it was first seen.
  EXPECT_DOUBLE_EQ(sample["dr"].get<double>(), 4 * 512 / 2.0);
  EXPECT_DOUBLE_EQ(sample["dw"].get<double>(), 2 * 512 / 2.0);
  // 750 ms of 2000 is 37.5 percent, rounded to 38.
  EXPECT_EQ(latest(history)["disk_busy"], 38);
  EXPECT_EQ(latest(history)["disk_ok"], true);

  machine.now += 1;
  machine.uptime += 1;
  machine.set_disks(disk_line("vda", 104, 102, 1750) + disk_line("vdb", 2, 2, 0) +
                    disk_line("vdc", 52, 50, 3000));
  sampler.pass();
  // vdc now has a baseline, so its two new sectors count.
  EXPECT_DOUBLE_EQ(newest_sample(history)["dr"].get<double>(), 2 * 512);
  // vdc reports 2000 ms busy within one second, which is cut to 100. The idle vda and vdb do not
  // average it down.
  EXPECT_EQ(latest(history)["disk_busy"], 100);

  machine.set_disks("");
  sampler.pass();
  // With no disk left the pass still succeeds and reports it through disk_ok; the previous busy
  // figure must not linger.
  EXPECT_EQ(latest(history)["disk_ok"], false);
  EXPECT_EQ(latest(history)["disk_busy"], 0);
}

TEST(SamplerTest, WithoutGpuTheSamplesCarryNullsAndNoEnergy) {
  FixtureMachine machine;
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  machine.now += 1;
  machine.uptime = 1234.567;
  sampler.pass();
  Json status = latest(history);
  EXPECT_EQ(status["gpu"], Json({{"ok", false}}));
  EXPECT_EQ(status["energy_wh"], 0.0);
  // The uptime comes from its own callback, not from the clock, and is passed on unrounded.
  EXPECT_EQ(status["pc_uptime"], 1234.567);
  Json sample = newest_sample(history);
  for (const char* key : {"gl", "gp", "gt", "vr"}) EXPECT_TRUE(sample[key].is_null()) << key;
  // Sequence numbers start at 1, which lets a reader use 0 to ask for everything.
  EXPECT_EQ(sample["seq"], 1);
}

TEST(SamplerTest, EnergyCountsAtMostFiveSecondsAPass) {
  struct Case {
    double interval;
    double counted_seconds;
  };
  // Watt-hours are watts times seconds over 3600. The 30 second gap counts as 5: 5 * 123.456 /
  // 3600 = 0.171, stored as 0.17. A clock that went back counts as 0.2 seconds, giving 0.0069,
  // stored as 0.01.
  const Case cases[] = {{1.0, 1.0}, {30.0, 5.0}, {-3.0, 0.2}};
  for (const Case& c : cases) {
    FixtureMachine machine;
    SamplerOptions options = machine.options();
    options.gpu.nvml_library = VELMOR_FIXTURE_DIR "/libfake_nvml.so";  // draws 123.456 W
    MonitorHistory history;
    Sampler sampler(options, history);
    machine.now += c.interval;
    sampler.pass();
    double expected = std::round(c.counted_seconds * 123.456 / 3600 * 100) / 100;
    EXPECT_DOUBLE_EQ(latest(history)["energy_wh"].get<double>(), expected) << c.interval;
    EXPECT_EQ(newest_sample(history)["gp"], 123.456);
    EXPECT_EQ(newest_sample(history)["gl"], 37);
  }
}

TEST(SamplerTest, HistoryKeepsTheNewest120AndListsFollowTheirCadence) {
  FixtureMachine machine;
  fs::create_directories(machine.folder.path() / "dev" / "dri");
  MonitorHistory history;
  Sampler sampler(machine.options(), history);
  // A process holding 64 MiB of card memory appears before pass 2: the app
  // list picks it up on pass 4. A drive appears before pass 2: it is listed
  // from pass 11.
  fs::path gpu_process = machine.proc / "4242";
  write(gpu_process / "comm", "renderer\n");
  // The details are there from the start, but the matching link in fd is made only before pass 2,
  // so until then no descriptor leads to the card.
  write(gpu_process / "fdinfo" / "3", "drm-client-id:\t1\ndrm-total-vram0:\t65536 KiB\n");
  fs::create_directories(gpu_process / "fd");
  std::vector<size_t> app_counts;
  std::vector<size_t> drive_counts;
  for (int pass = 1; pass <= 121; ++pass) {
    if (pass == 2) {
      fs::create_symlink("/dev/dri/renderD128", gpu_process / "fd" / "3");
      // The mount point is the temporary folder because the drive's total and free space are asked
      // from a path that has to exist.
      write(machine.proc / "self" / "mountinfo",
            "28 1 254:0 / " + machine.folder.path().string() + " rw - ext4 /dev/vda rw\n");
    }
    machine.now += 1;
    sampler.pass();
    app_counts.push_back(latest(history)["apps"].size());
    drive_counts.push_back(latest(history)["drives"].size());
  }
  // The vectors start at index 0 for pass 1, so indexes 2 and 3 are passes 3 and 4, and indexes 9
  // and 10 further down are passes 10 and 11.
  EXPECT_EQ(app_counts[2], 0u);
  EXPECT_EQ(app_counts[3], 1u);
  EXPECT_EQ(latest(history)["apps"][0],
            Json({{"count", 1}, {"name", "renderer"}, {"render", false}, {"vram", 67108864}}));
  EXPECT_EQ(drive_counts[9], 0u);
  EXPECT_EQ(drive_counts[10], 1u);
  Json drive = latest(history)["drives"][0];
  EXPECT_EQ(drive["name"], machine.folder.path().string());
  EXPECT_EQ(drive["used"].get<uint64_t>(), drive["total"].get<uint64_t>() - drive["free"].get<uint64_t>());

  Json reply = history.history_json(0);
  ASSERT_EQ(reply["samples"].size(), 120u);
  // The 121st pass pushed out the sample numbered 1. Numbering goes on and is not tied to a
  // sample's position.
  EXPECT_EQ(reply["samples"][0]["seq"], 2);
  EXPECT_EQ(reply["seq"], 121);
}

TEST(MonitorReadersTest, EmptyStoreGivesEmptyAnswers) {
  MonitorHistory history;
  EXPECT_EQ(history.gpu_summary(), Json::parse(R"({"ok":false,"other_apps":[],"other_count":0})"));
  for (uint64_t since : {0, 7}) {
    Json reply = history.history_json(since);
    // Just seq, samples and now: no status field exists before the first store, and a reader has
    // to cope with that.
    EXPECT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply["seq"], 0);
    EXPECT_EQ(reply["samples"], Json::array());
    EXPECT_TRUE(reply["now"].is_number());
  }
}

TEST(MonitorReadersTest, GpuSummaryCountsEveryAppButTheRender) {
  MonitorHistory history;
  // Only a render value of exactly true marks the render. 1, "true" and a missing key all count as
  // other apps, and entries without a name are still counted, with null in the name list.
  Json apps = Json::parse(R"([{"name":"A","render":true},{"name":"B","render":false},{"name":"C"},
                              {"name":"D","render":1},{"name":"E","render":"true"},{"render":false},7])");
  history.store({{"seq", 1}}, {{"gpu", {{"ok", true}, {"util", 5}}}, {"apps", apps}});
  EXPECT_EQ(history.gpu_summary(),
            Json::parse(R"({"ok":true,"util":5,"other_count":6,"other_apps":["B","C","D","E",null,null]})"));
}

TEST(MonitorReadersTest, HistoryReturnsTheSamplesNewerThanSince) {
  MonitorHistory history;
  for (int seq = 1; seq <= 120; ++seq)
    history.store({{"seq", seq}}, {{"cpu", {{"load", seq}}}, {"seq", "x"}});
  struct Case {
    uint64_t since;
    size_t count;
    int first;
  };
  // A since equal to the newest number gives no samples, while one beyond it, like 500, gives all
  // 120 as if it were 0. The "seq" text stored with the status must not replace the number taken
  // from the samples.
  const Case cases[] = {{0, 120, 1}, {118, 2, 119}, {120, 0, 0}, {500, 120, 1}};
  for (const Case& c : cases) {
    Json reply = history.history_json(c.since);
    EXPECT_EQ(reply["seq"], 120) << c.since;
    EXPECT_EQ(reply["cpu"]["load"], 120) << c.since;
    ASSERT_EQ(reply["samples"].size(), c.count) << c.since;
    if (c.count) {
      EXPECT_EQ(reply["samples"][0]["seq"], c.first) << c.since;
    }
  }
  for (int seq = 121; seq <= 130; ++seq) history.store({{"seq", seq}}, Json::object());
  Json reply = history.history_json(5);
  ASSERT_EQ(reply["samples"].size(), 120u);
  // Samples 11 to 130 remain. The gap between 5 and 11 is not an error; the reader gets what is
  // still kept.
  EXPECT_EQ(reply["samples"][0]["seq"], 11);
}

TEST(SamplerLiveTest, ReadsThisMachine) {
  MonitorHistory history;
  SamplerOptions options;
  options.current_render = [] { return CurrentRender{}; };
  Sampler sampler(options, history);
  std::atomic<bool> spinning{true};
  // Started after the sampler took its baseline and stopped only after pass(), so one core is busy
  // for nearly the whole measured time. The limit of 80 below leaves room for other load on the
  // machine.
  std::thread spinner([&] {
    while (spinning.load(std::memory_order_relaxed)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  sampler.pass();
  spinning = false;
  // Joined before the first ASSERT, because an early return with a running thread would end the
  // whole test program.
  spinner.join();

  Json status = latest(history);
  EXPECT_EQ(status["cpu"]["cores"].size(), std::thread::hardware_concurrency());
  int64_t busiest = 0;
  for (const Json& core : status["cpu"]["cores"]) busiest = std::max(busiest, core.get<int64_t>());
  EXPECT_GE(busiest, 80);

  std::ifstream meminfo("/proc/meminfo");
  std::string word;
  uint64_t total_kib = 0;
  // MemTotal is the first line of /proc/meminfo, so one word and one number are enough.
  meminfo >> word >> total_kib;
  ASSERT_EQ(word, "MemTotal:");
  EXPECT_EQ(status["ram"]["total"].get<uint64_t>(), total_kib * 1024);
  EXPECT_GT(status["ram"]["used"].get<uint64_t>(), 0u);
  EXPECT_GT(status["pc_uptime"].get<double>(), 0.0);
  EXPECT_FALSE(status["drives"].empty());
  // Holds only on a machine where no NVIDIA library can be used.
  EXPECT_EQ(status["gpu"], Json({{"ok", false}}));
}
