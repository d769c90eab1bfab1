#include "os/file_sizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::optional<uint64_t>> file_sizes_in(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names) {
  std::vector<std::optional<uint64_t>> sizes(names.size());
  if (names.empty()) return sizes;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sizes;
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat info {};
    if (::fstatat(fd, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) sizes[i] = static_cast<uint64_t>(info.st_size);
  }
  ::close(fd);
  return sizes;
}
