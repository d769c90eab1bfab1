// Helpers for tests that follow real child processes through the files the
// fake worker writes.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

// The process ids listed in the file, one a line; empty when it is missing.
std::vector<pid_t> read_pids(const std::filesystem::path& path);

// Polls the condition every few milliseconds; false when it did not come true in time.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits until the file lists at least `count` ids and returns them (empty on time-out).
std::vector<pid_t> wait_for_pids(const std::filesystem::path& path, size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
