/*
 * Runs the service loop against real processes and checks its status reports, how it replaces a
 * dead worker and how it stops. Two tests call service_main in the test process, with callbacks
 * that spawn a fake worker and decide when to stop; the last starts the real binary and controls
 * it through its environment and signals. Fake workers leave their pids in files under a temporary
 * directory, and the tests read these to follow each worker with its two grandchildren. Reports
 * arrive on a datagram socket that has to be bound before the service starts.
 */
#include "runtime/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "os/service.h"
#include "support/child_files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const fs::path fake_worker = fs::path(VELMOR_FIXTURE_DIR) / "fake_worker";

// Plays the service manager's side of the status reports: a datagram socket
// that NOTIFY_SOCKET names.
class NotifyListener {
 public:
  explicit NotifyListener(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A receive gives up after 20,000 microseconds (20 ms), so wait_for can check its own deadline
    // even when no report comes.
    timeval tick{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // Every report received so far, in order, after waiting for one holding `text`.
  std::vector<std::string> wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    // Each pass takes at most one datagram, which is one whole report. Only the newest report is
    // compared with the text, so reading stops at the match and later reports stay queued for the
    // next call. On a timeout the caller gets whatever arrived.
    wait_until(
        [&] {
          char buffer[4096];
          ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
          if (got > 0) reports_.emplace_back(buffer, static_cast<size_t>(got));
          return !reports_.empty() && reports_.back().find(text) != std::string::npos;
        },
        timeout);
    return reports_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> reports_;
};

// Starts the fake worker with a grandchild in its group and one that left it.
std::optional<ChildProcess> spawn_fake_worker(const fs::path& dir) {
  // Successive workers given the same directory share these three files, which is why
  // nth_worker_tree can pick out the n-th worker by position.
  auto child =
      ChildProcess::spawn({.program = fake_worker,
                           .args = {(dir / "workers").string(), "--grandchild", (dir / "same").string(),
                                    "--detached-grandchild", (dir / "detached").string()}});
  if (!child) return std::nullopt;
  return std::move(child).value();
}

// The n-th worker's process and both its grandchildren, once all three have reported.
std::vector<pid_t> nth_worker_tree(const fs::path& dir, size_t n) {
  // The order is fixed: index 0 is the worker, 1 the grandchild in its group, 2 the detached one.
  // n counts from 1, and a missing pid gives an empty list, never a partial tree.
  std::vector<pid_t> tree;
  for (const char* name : {"workers", "same", "detached"}) {
    auto pids = wait_for_pids(dir / name, n);
    if (pids.size() < n) return {};
    tree.push_back(pids[n - 1]);
  }
  return tree;
}

// An empty list counts as gone at once, so callers first check that the tree has three pids.
bool all_gone(const std::vector<pid_t>& pids) {
  return wait_until([&] { return std::none_of(pids.begin(), pids.end(), process_alive); }, 5s);
}

// The loop's looks are counted through its stop wait, which this test plays:
// the worker is killed during one wait, and the replacement must come at the
// third look after that, once the old worker's whole tree is gone.
TEST(ServiceTest, ReplacesAnEndedWorkerAtTheThirdLookAfterEndingWhatItLeft) {
  TempDir dir;
  NotifyListener manager(dir.path() / "notify");
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  int looks = 0;
  int first_look_after_end = 0;
  std::vector<int> spawned_at_look;
  std::vector<std::vector<pid_t>> trees;
  ServiceOptions options;
  options.spawn_worker_child = [&] {
    spawned_at_look.push_back(looks);
    // Empty on the first spawn. By the replacement, the stop wait has filled in trees[0], so the
    // old grandchildren can be checked before a new worker exists.
    if (!trees.empty()) {
      EXPECT_FALSE(process_alive(trees[0][1])) << "grandchild in the group outlived its worker";
      EXPECT_FALSE(process_alive(trees[0][2])) << "detached grandchild outlived its worker";
    }
    return spawn_fake_worker(dir.path());
  };
  options.look_period = 20ms;
  options.wait_for_stop = [&](std::chrono::milliseconds period) {
    // Pids are collected here because a worker can report them only after the spawn callback has
    // returned it.
    if (trees.size() < spawned_at_look.size()) trees.push_back(nth_worker_tree(dir.path(), trees.size() + 1));
    // Stops the service once the second tree is recorded, if a tree is incomplete, or after more
    // than 20 looks, so a replacement that never comes fails the test instead of hanging it.
    if (trees.back().size() != 3 || trees.size() == 2 || looks > 20) return true;
    if (first_look_after_end == 0) {
      ::kill(trees[0][0], SIGKILL);  // the worker alone crashes; its grandchildren live on
      // The next look must find the worker already dead, or the count would start one look late.
      wait_until([&] { return !process_alive(trees[0][0]); }, 5s);
      first_look_after_end = looks + 1;
    }
    std::this_thread::sleep_for(period);
    ++looks;
    return false;
  };

  Status result = service_main(options);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(result) << result.error();
  ASSERT_EQ(trees.size(), 2u);
  ASSERT_EQ(trees[1].size(), 3u);
  // The kill falls in the first wait, with looks at 0, so first_look_after_end is 1. Looks 1 and 2
  // pass without a spawn, and the replacement comes at look 3, giving {0, 3}.
  EXPECT_EQ(spawned_at_look, (std::vector<int>{0, first_look_after_end + 2}));
  EXPECT_TRUE(all_gone(trees[1]));
  EXPECT_EQ(
      manager.wait_for("STATUS=stopped"),
      (std::vector<std::string>{"READY=1\nSTATUS=running", "STOPPING=1\nSTATUS=stopping", "STATUS=stopped"}));
}

enum class WorkerAtStop { running, ended };

class ServiceStopTest : public testing::TestWithParam<WorkerAtStop> {
 protected:
  void TearDown() override {
    // A stop request that arrived after the service ended stays pending here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    timespec now{0, 0};
    // The zero timeout makes this a poll that takes one pending signal per call and fails when
    // none is left. A leftover signal could otherwise stop the next case early.
    while (::sigtimedwait(&stop, nullptr, &now) > 0) {
    }
  }
};

TEST_P(ServiceStopTest, TwoStopSignalsEndTheWholeTreeOnce) {
  TempDir dir;
  auto stop = StopSignal::open();  // before any thread starts
  ASSERT_TRUE(stop) << stop.error();
  int spawned = 0;
  ServiceOptions options{
      .spawn_worker_child = [&] { return ++spawned, spawn_fake_worker(dir.path()); },
      .look_period = 300ms,
      .wait_for_stop = [&stop](std::chrono::milliseconds timeout) { return stop->wait(timeout); }};
  std::vector<pid_t> tree;
  std::thread manager([&] {
    tree = nth_worker_tree(dir.path(), 1);
    // In the ended case the stop arrives soon after the death, well before a third look at 300 ms
    // intervals could start a replacement.
    if (GetParam() == WorkerAtStop::ended && !tree.empty()) {
      ::kill(tree[0], SIGKILL);
      wait_until([&] { return !process_alive(tree[0]); }, 5s);
    }
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
  });
  Status result = service_main(options);
  // The thread writes tree, so it has to be joined before tree is read, and before an assertion
  // can leave the test with the thread still joinable.
  manager.join();
  EXPECT_TRUE(result) << result.error();
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_TRUE(all_gone(tree));
  EXPECT_EQ(spawned, 1);  // no replacement during the stop
}

INSTANTIATE_TEST_SUITE_P(Worker, ServiceStopTest, testing::Values(WorkerAtStop::running, WorkerAtStop::ended),
                         [](const auto& info) {
                           return info.param == WorkerAtStop::running ? "Running" : "Ended";
                         });

TEST(ServiceModeTest, RunsOnlyUnderTheServiceManager) {
  TempDir dir;
  const fs::path log = dir.path() / "output";
  SpawnOptions options{.program = VELMOR_BINARY,
                       .args = {"service", "--config", (dir.path() / "config.json").string()},
                       .environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                       .output_file = log};
  auto console = ChildProcess::spawn(options);
  ASSERT_TRUE(console) << console.error();
  auto status = console->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_file(log).value_or(""),
            "FAILED: not started by Windows: IO error in winapi call\n"
            "not started by Windows: IO error in winapi call\n");

  // The manager stops it with SIGTERM; run by hand, Ctrl+C sends SIGINT.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // Each round binds its own path, since closing a socket leaves its file behind and a second
    // bind to that path would fail.
    NotifyListener manager(dir.path() / ("notify-" + std::to_string(signal_number)));
    ASSERT_TRUE(manager.bound());
    options.environment->insert_or_assign("NOTIFY_SOCKET", manager.path().string());
    auto service = ChildProcess::spawn(options);
    ASSERT_TRUE(service) << service.error();
    // Waiting for readiness ensures the signal reaches a running service, not a process still
    // starting up.
    EXPECT_EQ(manager.wait_for("READY=1").back(), "READY=1\nSTATUS=running");
    ::kill(service->pid(), signal_number);
    status = service->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(manager.wait_for("STATUS=stopped").back(), "STATUS=stopped");
  }
}

}  // namespace
