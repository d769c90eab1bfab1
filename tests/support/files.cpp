#include "support/files.h"

#include <stdexcept>

void write_bytes(const fs::path& path, const std::string& bytes) {
  if (Status written = write_file_atomic(path, bytes); !written) throw std::runtime_error(written.error());
}

void write_json(const fs::path& path, const Json& value) {
  if (Status written = write_json_atomic(path, value); !written) throw std::runtime_error(written.error());
}
