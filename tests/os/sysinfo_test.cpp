// Memory as /proc/meminfo gives it: in use, and what the machine can commit.
#include "os/sysinfo.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

TEST(ReadMemoryTest, CommitIsRamAndSwapInUseOverRamAndSwap) {
  struct Case {
    const char* name;
    const char* meminfo;
    uint64_t used_kib, commit_used_kib, commit_total_kib;
  };
  const Case cases[] = {
      // Overcommit: Committed_AS far above CommitLimit, as Linux allows; the meter stays under its total.
      {"overcommitted",
       "MemTotal: 12000 kB\nMemAvailable: 4000 kB\nSwapTotal: 2000 kB\nSwapFree: 1500 kB\n"
       "CommitLimit: 8000 kB\nCommitted_AS: 21000 kB\n",
       8000, 8500, 14000},
      {"no swap", "MemTotal: 8000 kB\nMemFree: 500 kB\nMemAvailable: 3000 kB\n", 5000, 5000, 8000},
      {"an old kernel without MemAvailable", "MemTotal: 8000 kB\nMemFree: 1000 kB\nSwapTotal: 0 kB\n", 7000,
       7000, 8000},
      // Counters read in passing may disagree for a moment; nothing goes below zero.
      {"more free than total",
       "MemTotal: 8000 kB\nMemAvailable: 9000 kB\nSwapTotal: 1000 kB\nSwapFree: 1200 kB\n", 0, 0, 9000},
      {"unreadable", nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir proc;
    if (c.meminfo) write_bytes(proc.path() / "meminfo", c.meminfo);
    MemoryInfo memory = read_memory(proc.path());
    EXPECT_EQ(memory.used, c.used_kib * 1024) << c.name;
    EXPECT_EQ(memory.commit_used, c.commit_used_kib * 1024) << c.name;
    EXPECT_EQ(memory.commit_total, c.commit_total_kib * 1024) << c.name;
    EXPECT_LE(memory.commit_used, memory.commit_total) << c.name;
  }
}

}  // namespace
