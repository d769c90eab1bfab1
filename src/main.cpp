#include <string>
#include <vector>

#include "entry.h"
#include "os/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return main_entry(std::move(args), current_executable_path());
}
