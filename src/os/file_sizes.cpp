/*
 * Asks for the details of many names in one folder through a single open descriptor. Both public
 * functions size their result to the names first and let stat_each_in fill in the slots it can. A
 * slot it skips stays empty, so results keep matching the names by index.
 */
#include "os/file_sizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Runs `take(i, info)` for each name the folder can say something of.
template <class Take>
void stat_each_in(const std::filesystem::path& folder, const std::vector<std::string>& names, int flags,
                  const Take& take) {
  if (names.empty()) return;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat info {};
    if (::fstatat(fd, names[i].c_str(), &info, flags) == 0) take(i, info);
  }
  ::close(fd);
}

// Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}
}  // namespace

std::vector<std::optional<uint64_t>> file_sizes_in(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names) {
  std::vector<std::optional<uint64_t>> sizes(names.size());
  // The flag makes a link report its own size, not its target's.
  stat_each_in(folder, names, AT_SYMLINK_NOFOLLOW,
               [&](size_t i, const struct stat& info) { sizes[i] = static_cast<uint64_t>(info.st_size); });
  return sizes;
}

std::vector<std::optional<FileStamp>> file_stamps_in(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& names) {
  std::vector<std::optional<FileStamp>> stamps(names.size());
  // Flags of 0 follow links, so a dangling link leaves its slot empty.
  stat_each_in(folder, names, 0, [&](size_t i, const struct stat& info) {
    stamps[i] = FileStamp{nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                          static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino)};
  });
  return stamps;
}
