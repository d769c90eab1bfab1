/*
 * Turns failed set-up writes into exceptions, so a test stops at the cause rather than at a later
 * symptom.
 */
#include "support/files.h"

#include <stdexcept>

void write_bytes(const fs::path& path, const std::string& bytes) {
  if (Status written = write_file_atomic(path, bytes); !written) throw std::runtime_error(written.error());
}

void write_json(const fs::path& path, const Json& value) {
  if (Status written = write_json_atomic(path, value); !written) throw std::runtime_error(written.error());
}

// The four files must agree with each other: each user and group named in one has its entry in the
// matching shadow file.
void write_account_files(const fs::path& root) {
  fs::create_directories(root / "etc");
  write_bytes(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
  write_bytes(root / "etc/group", "root:x:0:\nvideo:x:44:\nalice:x:1000:\n");
  write_bytes(root / "etc/shadow", "root:*:19000:0:99999:7:::\nalice:*:19000:0:99999:7:::\n");
  write_bytes(root / "etc/gshadow", "root:*::\nvideo:!::\nalice:!::\n");
  // Replaces the whole mode with 0400, after the contents are in place.
  for (const char* file : {"shadow", "gshadow"}) fs::permissions(root / "etc" / file, fs::perms::owner_read);
}
