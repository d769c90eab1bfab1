// The system's file-open dialog (GTK's file chooser), part of the window
// module: modal, on the calling thread, which must be the one that draws the
// setup window. Returns the picked file, or nothing when the owner cancels or
// no dialog can be shown.
#pragma once
#include <optional>
#include <string>
#include <vector>

struct FileFilter {
  std::string name;                   // "Blender"
  std::vector<std::string> patterns;  // shell patterns on the file name: "blender", "*"
};

std::optional<std::string> choose_file_to_open(const std::string& title,
                                               const std::vector<FileFilter>& filters);
