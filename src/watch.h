// The watch mode: lists, previews, pauses and resumes Blender renders that
// the owner started by hand.
#pragma once
#include "util.h"

Status run_watch(const fs::path& config_path);
