/*
 * Runs Blender in the background for tests, either to make scenes or to execute an embedded
 * script. Both ways build an argument list and hand it to run, which waits for the child and
 * returns its exit code and logged output.
 */
#include "support/blender.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/embedded.h"
#include "os/process.h"

namespace fs = std::filesystem;

namespace {
BlenderRun run(const std::vector<std::string>& args, const fs::path& log) {
  SpawnOptions options;
  options.program = test_blender();
  options.args = args;
  options.output_file = log;
  std::error_code ignored;
  // Without this, a run that wrote nothing could hand back an earlier run's text.
  fs::remove(log, ignored);
  BlenderRun result;
  auto child = ChildProcess::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  result.exit_code = child->wait()->code;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}
}  // namespace

fs::path test_blender() {
  std::error_code error;
  // An empty path means there is no Blender, which a test can check to skip itself.
  return fs::exists("/usr/bin/blender", error) ? fs::path("/usr/bin/blender") : fs::path();
}

void make_test_scenes(const std::vector<std::vector<std::string>>& scenes) {
  std::vector<std::string> args = {"-b", "--factory-startup", "-P",
                                   VELMOR_SOURCE_DIR "/tests/fixtures/make_scene.py", "--"};
  for (const auto& scene : scenes) args.insert(args.end(), scene.begin(), scene.end());
  // The first scene's path also places the log; an empty list makes at() throw.
  fs::path log = fs::path(scenes.at(0).at(0)).parent_path() / "make_scene.log";
  BlenderRun made = run(args, log);
  for (const auto& scene : scenes) {
    // Blender can exit with 0 although its Python script failed, so each scene file must exist
    // too.
    if (made.exit_code != 0 || !fs::exists(scene.at(0)))
      throw std::runtime_error("cannot make test scene " + scene.at(0) + ": " + made.output);
  }
}

BlenderRun run_embedded_script(const fs::path& folder, const fs::path& scene, const std::string& script,
                               const fs::path& argument) {
  fs::path script_path = folder / script;
  auto text = embedded_file(script);
  if (!text) throw std::runtime_error("no embedded " + script);
  std::ofstream(script_path, std::ios::binary) << *text;
  std::vector<std::string> args = {"-b", "--factory-startup", "--disable-autoexec"};
  // Blender handles its arguments in order, so the scene has to come before -P to be loaded when
  // the script runs.
  if (!scene.empty()) args.push_back(scene.string());
  args.insert(args.end(), {"-P", script_path.string(), "--", argument.string()});
  return run(args, folder / (script + ".log"));
}
