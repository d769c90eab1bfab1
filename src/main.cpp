#include <string>
#include <vector>

#include "access/crypto.h"
#include "entry.h"
#include "os/file_mode.h"
#include "os/process.h"

int main(int argc, char** argv) {
  init_crypto_library();
  // State files, keys and logs are the owner's alone, in every mode.
  keep_new_files_private();
  std::vector<std::string> args(argv + 1, argv + argc);
  return main_entry(std::move(args), current_executable_path());
}
