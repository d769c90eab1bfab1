// Debian's real Blender for tests: makes tiny scenes with the generator
// script in tests/fixtures and runs the worker's embedded scripts on them.
// Each call starts Blender once (about 2 s); any test thread may call these.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

// The Blender program, or empty when this machine has none (tests skip then).
std::filesystem::path test_blender();

// Scenes to make: each entry is a .blend path followed by its options
// ("camera=0", "frames=1-4", "images=60"). Throws when Blender fails.
void make_test_scenes(const std::vector<std::vector<std::string>>& scenes);

struct BlenderRun {
  int exit_code = -1;
  std::string output;
};

// Runs an embedded script (written into `folder`) on the scene the way the
// worker does: -b --factory-startup --disable-autoexec scene -P script -- arg.
// An empty scene runs the script on Blender's factory scene.
BlenderRun run_embedded_script(const std::filesystem::path& folder, const std::filesystem::path& scene,
                               const std::string& script, const std::filesystem::path& argument);
