// A worker state for job tests: folders under a temporary root, the default
// limits, the settings the runner reads, the embedded scripts written out, and
// jobs made straight in the store. Installed with install_app_state_for_tests.
#pragma once
#include <string>

#include "runtime/app.h"
#include "support/temp_dir.h"

class JobWorld {
 public:
  // `blender` is the program the runner starts (real Blender or the fake).
  explicit JobWorld(const fs::path& blender);
  AppState& state() { return app(); }
  const fs::path& root() const { return dir_.path(); }

  // A job in `state` with frames 1..frames of 32x32 at 2 samples.
  std::string add_job(const std::string& state, int frames = 2);
  void write_scene_text(const std::string& job_id, const std::string& text);
  void copy_scene(const std::string& job_id, const fs::path& blend);
  Json job(const std::string& job_id);
  void put_job(const Json& job);  // saves job.json as given

 private:
  TempDir dir_;
  double created_ = 1000;
};
