// The Blender runner: the child process that validates or renders a job.
// kill_running_render may be called from any thread, with or without the job
// lock held (the job lock comes before the current-render lock).
#pragma once
#include <string>

// Kills the Blender tree that now validates or renders this job, if any.
void kill_running_render(const std::string& job_id);
