// Process services of the desktop program: the single-instance lock and ending the viewer
// processes the program itself started.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace keldrin::platform {

// $XDG_RUNTIME_DIR, else the per-user data folder; ends with '/'.
std::string RuntimeFolder();

// An exclusive flock on a lock file, held for the life of the object. The kernel drops it when
// the process dies, so a crashed instance never locks the next one out.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(const std::string& lock_path);
  // True when this process holds the lock; false when another one does (or the file could not
  // be created, which also lets the caller go on as the only instance).
  bool Acquired() const { return acquired_; }
  // 0, or the errno when the lock file could not be opened.
  int32_t Status() const { return status_; }

 private:
  UniqueFd fd_;
  bool acquired_ = false;
  int32_t status_ = 0;
};

// Ends a process this program started (SIGTERM, then reaps it when it is our child). Processes
// are named only by the ids the program kept, never by their names. 0 or errno.
int32_t EndProcess(int64_t pid);

}  // namespace keldrin::platform
