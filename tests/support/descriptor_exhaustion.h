// Uses up every descriptor this process may open while the object lives (the
// soft limit is lowered for it), with standard error sent to a file first so
// that what goes there can still be seen: a real out-of-descriptors failure
// for the code under test. free() gives the descriptors back early.
#pragma once
#include <filesystem>
#include <vector>

class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(const std::filesystem::path& standard_error_file);
  ~DescriptorExhaustion();
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
  void free();

 private:
  std::vector<int> held_;
  int saved_error_ = -1;
  unsigned long previous_soft_ = 0;
};
