/*
 * Sets up a worker state in a temporary folder, installs it as the state the process uses, and
 * then makes jobs by writing their folders and records straight to disk. Because add_job and
 * put_job bypass submission, a test can place a job in whatever state it needs. The scripts and
 * folders are made before the state is installed.
 */
#include "support/job_world.h"

#include <fstream>
#include <stdexcept>

#include "base/embedded.h"
#include "jobs/jobs.h"

JobWorld::JobWorld(const fs::path& blender) {
  Json limits = {{"frame_timeout_min", 20},  {"job_wall_hours", 6},      {"max_output_bytes", 8589934592LL},
                 {"min_free_disk_bytes", 0}, {"upload_ttl_hours", 24},   {"approval_ttl_hours", 48},
                 {"retention_days", 7},      {"validate_timeout_min", 1}};
  Json config = {{"root", dir_.path().string()}, {"limits", limits}, {"blender_exe", blender.string()}};
  fs::path scripts = dir_.path() / "data" / "scripts";
  fs::create_directories(scripts);
  // Each stream is a temporary, so the script is flushed and closed before the next statement
  // runs. The name must exist among the embedded files, because the result is dereferenced
  // unchecked.
  for (const char* name : {"blender_render.py", "blender_validate.py"})
    std::ofstream(scripts / name, std::ios::binary) << *embedded_file(name);
  auto state = make_app_state(config, scripts);
  state->settings = {{"render_device", "CPU"}, {"priority", "below_normal"}, {"window_enabled", false}};
  state->require_local_approval = false;
  fs::create_directories(state->jobs);
  fs::create_directories(state->logs);
  fs::create_directories(state->control / "approvals");
  fs::create_directories(state->control / "cancel");
  install_app_state_for_tests(std::move(state));
}

std::string JobWorld::add_job(const std::string& state, int frames) {
  std::string id = hex_encode(random_bytes(8));
  fs::create_directories(job_dir(id));
  // Counts up from 1000, so the first job gets 1001 and the next 1002: creation order stays
  // distinct even for jobs made within the same second.
  created_ += 1;
  Json settings = {{"filename", "scene.blend"}, {"frame_start", 1},   {"frame_end", frames},
                   {"resolution_x", 32},        {"resolution_y", 32}, {"samples", 2}};
  put_job({{"id", id},
           {"state", state},
           {"created", created_},
           {"updated", now_secs()},
           {"received", 0},
           {"settings", settings},
           {"requester", "test"}});
  return id;
}

void JobWorld::write_scene_text(const std::string& job_id, const std::string& text) {
  std::ofstream(job_dir(job_id) / "scene.blend") << text;
}

void JobWorld::copy_scene(const std::string& job_id, const fs::path& blend) {
  fs::copy_file(blend, job_dir(job_id) / "scene.blend", fs::copy_options::overwrite_existing);
}

// A job that cannot be loaded comes back as a null Json.
Json JobWorld::job(const std::string& job_id) { return load_job(job_id).value_or(Json()); }

void JobWorld::put_job(const Json& job) {
  // The record's own id picks the folder.
  auto saved = write_json_atomic(job_dir(json_str(job, "id")) / "job.json", job);
  if (!saved) throw std::runtime_error(saved.error());
}
