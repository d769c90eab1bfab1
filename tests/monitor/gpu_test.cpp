/*
 * Checks the GPU readings against a fake NVML library, then the grouping of processes into apps
 * and the per-process memory read from DRM fdinfo files. In the NVML tests a FakeNvml sets values
 * or failures inside the library that NvmlDevice has opened, and read_gpu_info turns them into
 * JSON compared with one shared reading. The grouping and fdinfo tests need no library: they pass
 * in plain tables or a made-up proc folder.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "monitor/sysmon_gpu.h"
#include "support/temp_dir.h"

namespace {

const std::string fake_library = VELMOR_FIXTURE_DIR "/libfake_nvml.so";
const std::string old_library = VELMOR_FIXTURE_DIR "/libfake_nvml_old.so";

// The fake's controls, bound in the same loaded copy the reader uses.
struct FakeNvml {
  // dlopen on a path that is already loaded gives the same copy with the same globals, so it does
  // not matter whether the fake or NvmlDevice opens it first.
  explicit FakeNvml(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW)) {
    set = reinterpret_cast<void (*)(const char*, unsigned long long)>(dlsym(handle, "fake_nvml_set"));
    fail = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle, "fake_nvml_fail"));
    processes =
        reinterpret_cast<void (*)(int, const unsigned*, unsigned)>(dlsym(handle, "fake_nvml_processes"));
  }
  void* handle;
  void (*set)(const char*, unsigned long long);
  void (*fail)(const char*, int);
  void (*processes)(int, const unsigned*, unsigned);
};

// The baseline for the tests below, which copy it and null single keys. Its two throttle texts are
// the ones mask 0x24 gives in the throttle test.
const Json full_reading = Json::parse(R"json({
  "clock": 1800, "clock_max": 2520, "dec": 6, "driver": "550.54", "enc": 5, "fan": 41,
  "mclock": 9001, "mclock_max": 10501, "mem_total": 8192.0, "mem_used": 1536.0, "mem_util": 12,
  "name": "Fake GeForce \ufffd", "ok": true, "pcie_gen": 4, "pcie_rx": 2500, "pcie_tx": 1500,
  "pcie_width": 16, "power": 123.456, "power_limit": 300.0, "pstate": 2, "temp": 65,
  "temp_limit": 90, "throttle": ["power cap", "thermal (software)"], "util": 37})json");

}  // namespace

TEST(GpuReadingsTest, WithoutTheLibraryTheGpuIsUnusable) {
  EXPECT_FALSE(NvmlDevice::open("/nonexistent/libnvidia-ml.so.1"));
  EXPECT_EQ(read_gpu_info(std::nullopt), Json({{"ok", false}}));
}

TEST(GpuReadingsTest, ReadsAndConvertsEveryValue) {
  FakeNvml fake(fake_library);
  auto nvml = NvmlDevice::open(fake_library);
  ASSERT_TRUE(nvml);
  EXPECT_EQ(read_gpu_info(nvml), full_reading);
}

TEST(GpuReadingsTest, StartFailuresLeaveNoDevice) {
  FakeNvml fake(fake_library);
  // Each function fails alone: the failure is cleared at the end of the round, so the second round
  // cannot pass because of the first one's setting.
  for (const char* function : {"nvmlInit_v2", "nvmlDeviceGetHandleByIndex_v2"}) {
    fake.fail(function, 1);
    EXPECT_FALSE(NvmlDevice::open(fake_library)) << function;
    fake.fail(function, 0);
  }
}

TEST(GpuReadingsTest, ThrottleMaskGivesTheReasonTexts) {
  FakeNvml fake(fake_library);
  auto nvml = NvmlDevice::open(fake_library);
  ASSERT_TRUE(nvml);
  struct Case {
    unsigned long long mask;
    Json texts;
  };
  // Texts come in ascending bit order: 0x24 is 0x4 (power cap) plus 0x20 (thermal, software).
  // 0x1ff sets nine bits but gives eight texts, because bit 0x1 has none. The unlisted bit 0x200
  // is ignored rather than reported.
  const Case cases[] = {
      {0x1, Json::array()},
      {0x24, {"power cap", "thermal (software)"}},
      {0x1ff,
       {"app clock setting", "power cap", "hardware slowdown", "sync boost", "thermal (software)",
        "thermal (hardware)", "power brake", "display clocks"}},
      {0x200 | 0x1, Json::array()},
  };
  for (const Case& c : cases) {
    fake.set("nvmlDeviceGetCurrentClocksThrottleReasons", c.mask);
    EXPECT_EQ(read_gpu_info(nvml)["throttle"], c.texts) << std::hex << c.mask;
  }
  // A failed call gives an empty list here, not null as for the number readings, so the key can be
  // treated as a list either way.
  fake.fail("nvmlDeviceGetCurrentClocksThrottleReasons", 1);
  EXPECT_EQ(read_gpu_info(nvml)["throttle"], Json::array());
}

TEST(GpuReadingsTest, AFailedCallNullsOnlyItsReadings) {
  FakeNvml fake(fake_library);
  auto nvml = NvmlDevice::open(fake_library);
  ASSERT_TRUE(nvml);
  struct Case {
    const char* function;
    std::vector<const char*> keys;
  };
  // One call can feed two keys, and both go null together. Neighbours from other calls must stay:
  // losing the temperature leaves temp_limit in place.
  const Case cases[] = {
      {"nvmlDeviceGetUtilizationRates", {"util", "mem_util"}},
      {"nvmlDeviceGetPowerUsage", {"power"}},
      {"nvmlDeviceGetTemperature", {"temp"}},
      {"nvmlDeviceGetMaxClockInfo", {"clock_max", "mclock_max"}},
      {"nvmlDeviceGetPcieThroughput", {"pcie_tx", "pcie_rx"}},
      {"nvmlDeviceGetEncoderUtilization", {"enc"}},
  };
  for (const Case& c : cases) {
    fake.fail(c.function, 1);
    Json expected = full_reading;
    for (const char* key : c.keys) expected[key] = nullptr;
    EXPECT_EQ(read_gpu_info(nvml), expected) << c.function;
    fake.fail(c.function, 0);
  }
}

TEST(GpuReadingsTest, AMissingFunctionNullsOnlyItsReadings) {
  // This library opens normally although it lacks the PCIe throughput function, so a missing
  // symbol has to be handled like a failed call and must not make open fail.
  FakeNvml fake(old_library);
  auto nvml = NvmlDevice::open(old_library);
  ASSERT_TRUE(nvml);
  Json expected = full_reading;
  expected["pcie_tx"] = nullptr;
  expected["pcie_rx"] = nullptr;
  EXPECT_EQ(read_gpu_info(nvml), expected);
}

TEST(GpuReadingsTest, MemoryFailureSpoilsOnlyThatPass) {
  FakeNvml fake(fake_library);
  auto nvml = NvmlDevice::open(fake_library);
  ASSERT_TRUE(nvml);
  // Memory is the one reading tested here whose failure drops the whole result to ok false. The
  // same device is then read again without reopening, so the failure must not stick.
  fake.fail("nvmlDeviceGetMemoryInfo_v2", 1);
  EXPECT_EQ(read_gpu_info(nvml), Json({{"ok", false}}));
  fake.fail("nvmlDeviceGetMemoryInfo_v2", 0);
  EXPECT_EQ(read_gpu_info(nvml), full_reading);
}

TEST(GpuReadingsTest, RunningProcessListsGiveTheirIds) {
  FakeNvml fake(fake_library);
  auto nvml = NvmlDevice::open(fake_library);
  ASSERT_TRUE(nvml);
  const unsigned graphics[] = {10, 11};
  // The first argument picks the list: 0 goes with the graphics query and 1 with the compute query
  // below.
  fake.processes(0, graphics, 2);
  EXPECT_EQ(nvml->running_processes("nvmlDeviceGetGraphicsRunningProcesses_v3"),
            (std::vector<uint32_t>{10, 11}));
  // 129 ids are more than the reader accepts, and the answer is then an empty list, not a
  // shortened one.
  std::vector<unsigned> too_many(129, 5);
  fake.processes(1, too_many.data(), 129);
  EXPECT_TRUE(nvml->running_processes("nvmlDeviceGetComputeRunningProcesses_v3").empty());
  EXPECT_TRUE(nvml->running_processes("nvmlDeviceGetNoSuchList").empty());
}

TEST(GpuAppsTest, GroupsCandidatesByName) {
  constexpr int64_t mib = 1048576;
  CurrentRender no_job;
  CurrentRender job{std::string("0123456789abcdef"), 30};
  std::vector<ProcessEntry> processes = {{10, "game", 0},       {11, "game", 0},    {12, "edge", 0},
                                         {13, "small", 0},      {30, "blender", 0}, {31, "blender", 0},
                                         {40, "nvidia-only", 0}};
  // Process 12 lies one byte above the 40 MiB threshold and 13 exactly on it, so only 12 qualifies
  // by memory. Process 99 has memory but no entry in the process list and is skipped.
  std::map<uint32_t, int64_t> memory = {{10, 100 * mib}, {11, 50 * mib}, {12, 40 * mib + 1}, {13, 40 * mib},
                                        {30, 500 * mib}, {31, 41 * mib}, {99, 900 * mib}};
  struct Case {
    const char* name;
    std::vector<uint32_t> nvml_pids;
    CurrentRender render;
    Json expected;
  };
  // In the first case both blender processes add up: 500 + 41 = 541 MiB, or 567279616 bytes. In
  // the second, process 30 is the current render and gets a row of its own, leaving 31 alone with
  // 41 MiB. Processes 40 and 13 appear because NVML lists them, whatever memory they hold; 40 has
  // no memory entry and shows 0. Rows run from most to least memory.
  const Case cases[] = {
      {"threshold, same name summed, gone process skipped",
       {},
       no_job,
       Json::parse(R"json([{"count":2,"name":"blender","render":false,"vram":567279616},
                       {"count":2,"name":"game","render":false,"vram":157286400},
                       {"count":1,"name":"edge","render":false,"vram":41943041}])json")},
      {"render labelled, NVML-listed processes added",
       {40, 13},
       job,
       Json::parse(R"json([{"count":1,"name":"Velmor render (Blender)","render":true,"vram":524288000},
                       {"count":2,"name":"game","render":false,"vram":157286400},
                       {"count":1,"name":"blender","render":false,"vram":42991616},
                       {"count":1,"name":"edge","render":false,"vram":41943041},
                       {"count":1,"name":"small","render":false,"vram":41943040},
                       {"count":1,"name":"nvidia-only","render":false,"vram":0}])json")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gpu_apps_json(group_gpu_apps(processes, memory, c.nvml_pids, c.render)), c.expected) << c.name;
  }
}

TEST(GpuAppsTest, KeepsTheTwelveLargestWithTiesByName) {
  std::vector<ProcessEntry> processes;
  std::map<uint32_t, int64_t> memory;
  for (uint32_t i = 0; i < 15; ++i) {
    processes.push_back({i + 1, "app" + std::to_string(100 + i), 0});
    // The first two apps tie at 1 GiB; app i after them holds 64 MiB times i + 1, up to 960 MiB
    // for app114. After the tie the order therefore runs down from app114, which puts app105 at
    // index 11 and drops app102 to app104.
    memory[i + 1] = i < 2 ? int64_t{1} << 30 : (int64_t{64} << 20) * (i + 1);
  }
  auto apps = group_gpu_apps(processes, memory, {}, {});
  ASSERT_EQ(apps.size(), 12u);
  EXPECT_EQ(apps[0].name, "app100");  // equal memory: ascending names
  EXPECT_EQ(apps[1].name, "app101");
  EXPECT_EQ(apps[2].name, "app114");
  EXPECT_EQ(apps[11].name, "app105");
}

TEST(GpuAppsTest, DrmFdinfoGivesCardMemoryPerProcess) {
  TempDir proc;
  // Lays out one descriptor as proc does: a link in fd naming the opened file, and a file of the
  // same number in fdinfo. Creating the link does not need its target to exist.
  auto client = [&](const std::string& pid, const std::string& fd, const std::string& target,
                    const std::string& fdinfo) {
    std::filesystem::create_directories(proc.path() / pid / "fd");
    std::filesystem::create_directories(proc.path() / pid / "fdinfo");
    std::filesystem::create_symlink(target, proc.path() / pid / "fd" / fd);
    std::ofstream(proc.path() / pid / "fdinfo" / fd) << fdinfo;
  };
  // A client reached through two descriptors counts once; drm-total wins over drm-memory.
  client("100", "3", "/dev/dri/renderD128",
         "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-memory-vram:\t51200 KiB\n");
  client("100", "4", "/dev/dri/renderD128",
         "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-memory-vram:\t51200 KiB\n");
  // The link does not lead into /dev/dri, so these 99 MiB are not added to process 100.
  client("100", "5", "/tmp/not-a-gpu", "drm-client-id:\t9\ndrm-memory-vram:\t99 MiB\n");
  client("200", "6", "/dev/dri/card0",
         "drm-client-id:\t8\ndrm-total-vram0:\t2 MiB\ndrm-memory-vram:\t1 MiB\ndrm-total-system0:\t5 MiB\n");
  client("300", "7", "/dev/dri/renderD129", "drm-client-id:\t10\ndrm-total-local0:\t3 GiB\n");
  // Process 100 has 50 MiB, not 100, as both descriptors share client id 7. Process 200 has the 2
  // MiB total and none of its system memory, and 300 shows that a "local" region counts as card
  // memory.
  std::map<uint32_t, int64_t> expected = {{100, 51200 * 1024}, {200, 2 << 20}, {300, int64_t{3} << 30}};
  EXPECT_EQ(drm_process_gpu_memory(proc.path()), expected);
}
