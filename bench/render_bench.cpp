// Renders the same tiny 10-frame scene twice and prints both wall times:
// through the worker's job path (validation and render by the scheduler's
// passes and the Blender runner) and with Blender directly (-s 1 -e 10 -a).
// Usage: render_bench [blender]   (default /usr/bin/blender)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app.h"
#include "embedded.h"
#include "jobs.h"
#include "os/process.h"
#include "runner.h"
#include "scheduler.h"

namespace {

// Elapsed time is read from the steady clock, so a change of the system time during a render
// cannot distort it.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Blocks until the child has finished and returns its exit code. A child that cannot be started
// ends the whole program with status 1, so callers only handle codes of processes that really ran.
int run_blender(const fs::path& blender, std::vector<std::string> args, const fs::path& log) {
  SpawnOptions options;
  options.program = blender;
  options.args = std::move(args);
  options.output_file = log;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(1);
  }
  return child->wait()->code;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path blender = argc > 1 ? argv[1] : "/usr/bin/blender";
  // The random part of the name keeps two runs at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("velmor-bench-" + random_id());
  fs::create_directories(root);
  fs::path scene = root / "scene.blend";
  // The scene is made before either clock starts, so its cost is in neither of the compared times.
  if (run_blender(blender,
                  {"-b", "--factory-startup", "-P", VELMOR_SOURCE_DIR "/tests/fixtures/make_scene.py", "--",
                   scene.string(), "frames=1-10"},
                  root / "make_scene.log") != 0) {
    std::fprintf(stderr, "cannot make the scene\n");
    return 1;
  }

  // Blender directly, the way a person renders the frames.
  auto direct_start = std::chrono::steady_clock::now();
  int direct_code =
      run_blender(blender,
                  {"-b", "--factory-startup", scene.string(), "-o", (root / "direct" / "f_######").string(),
                   "-F", "PNG", "-s", "1", "-e", "10", "-a"},
                  root / "direct.log");
  double direct = seconds_since(direct_start);

  // The worker's path: a checked upload becomes `validating`; the scheduler's
  // passes validate and render it.
  Json config = {{"root", root.string()},
                 {"blender_exe", blender.string()},
                 {"limits",
                  {{"frame_timeout_min", 20},
                   {"job_wall_hours", 6},
                   {"max_output_bytes", 8589934592LL},
                   {"min_free_disk_bytes", 0}}}};
  fs::path scripts = root / "data" / "scripts";
  fs::create_directories(scripts);
  for (const char* name : {"blender_render.py", "blender_validate.py"})
    std::ofstream(scripts / name, std::ios::binary) << *embedded_file(name);
  auto state = make_app_state(config, scripts);
  state->settings = {{"render_device", "CPU"}, {"priority", "normal"}};
  state->require_local_approval = false;
  fs::create_directories(state->logs);
  // The settings are filled in before this call because ownership of the state passes on here.
  install_app_state_for_tests(std::move(state));
  std::string id = hex_encode(random_bytes(8));
  fs::create_directories(job_dir(id));
  fs::copy_file(scene, job_dir(id) / "scene.blend");
  Json settings = {{"filename", "scene.blend"}, {"frame_start", 1},   {"frame_end", 10},
                   {"resolution_x", 32},        {"resolution_y", 32}, {"samples", 2}};
  // The job record is saved after its folder and scene exist, so no pass can meet a job whose
  // scene is still to be copied.
  save_job({{"id", id},
            {"state", "validating"},
            {"created", now_secs()},
            {"updated", now_secs()},
            {"settings", settings},
            {"requester", "bench"}});

  auto worker_start = std::chrono::steady_clock::now();
  std::optional<double> sweep_instant;
  std::vector<double> passes;
  // A tick that returns true adds one entry to the passes, and the first false ends the loop. That
  // last tick counts in the worker total but not in the passes, so the passes can add up to less
  // than the total.
  for (auto pass_start = worker_start; runner_tick(sweep_instant);
       pass_start = std::chrono::steady_clock::now())
    passes.push_back(seconds_since(pass_start));
  double worker = seconds_since(worker_start);
  std::string state_text = json_str(load_job(id).value_or(Json::object()), "state");

  std::printf("direct blender: %.2f s (exit %d)\n", direct, direct_code);
  std::printf("worker job:     %.2f s (state %s, %zu frames)\n", worker, state_text.c_str(),
              frame_files(id).size());
  for (size_t i = 0; i < passes.size(); ++i)
    std::printf("  pass %zu (%s): %.2f s\n", i + 1, i == 0 ? "validation" : "render", passes[i]);
  // A ratio above 1 means the worker path is the slower one: 6 s against 4 s prints 1.50.
  std::printf("ratio:          %.2f\n", worker / direct);
  std::error_code ignored;
  // Clean-up is best effort: with the error code passed in, a file that cannot be removed neither
  // throws nor changes the exit status.
  fs::remove_all(root, ignored);
  return state_text == "done" && direct_code == 0 ? 0 : 1;
}
