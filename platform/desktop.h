// Process services of the desktop program: the single-instance lock and ending the viewer
// processes the program itself started.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A program started with standard input on /dev/null and its standard output and error in one
// pipe that the caller reads, in a session of its own so that it has no terminal.
struct ChildProcess {
  int64_t pid = 0;
  UniqueFd output;  // read end of the pipe
};
// argv[0] is looked up in PATH. 0, or the errno of the failing step (ENOENT: no such program).
int32_t StartProcess(const std::vector<std::string>& argv, ChildProcess& out);
// Appends what the child wrote, waiting up to wait_ms for something. 1 when bytes arrived, 0
// when nothing did yet, -1 once the pipe is closed (the child and its heirs are gone).
int ReadChildOutput(ChildProcess& child, std::string& out, int wait_ms);
// Whether the child has ended; reaps it then. exit_code gets its exit status (or 128 + signal).
bool ChildEnded(int64_t pid, int* exit_code);

// Runs a program to its end and keeps at most max_bytes of its output. It is ended when it
// runs longer than timeout_ms or when stop() says so. 0 when it ran (exit_code set), ETIMEDOUT
// or ECANCELED when it was ended, or the errno of a failed start.
int32_t RunCaptured(const std::vector<std::string>& argv, int timeout_ms, std::size_t max_bytes,
                    std::string& output, int* exit_code,
                    const std::function<bool()>& stop = nullptr);

}  // namespace keldrin::platform
