// A tmpfs of a few pages mounted for one test: a destination that really fills up. Mounting
// needs root; a test checks mounted() and skips when it is false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& folder, uint64_t kib) : folder_(folder) {
    std::filesystem::create_directories(folder);
    mounted_ = RunIn(folder, "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs " +
                                 Quote(folder) + " 2>/dev/null") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) RunIn("/", "umount " + Quote(folder_));
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace keldrin::testing
