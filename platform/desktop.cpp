#include "platform/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace keldrin::platform {

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0' && IsDirectory(runtime)) {
    std::string folder = runtime;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  std::string folder = UserDataFolder();
  CreateDirectories(folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

SingleInstanceLock::SingleInstanceLock(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    status_ = errno;
    acquired_ = true;
    return;
  }
  fd_ = UniqueFd(fd);
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    acquired_ = true;
  } else if (errno != EWOULDBLOCK) {
    status_ = errno;
    acquired_ = true;
  }
}

int32_t EndProcess(int64_t pid) {
  if (pid <= 0) return EINVAL;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return errno;
  // Reap our own child so it does not linger as a zombie; not our child: nothing to wait for.
  ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  return 0;
}

}  // namespace keldrin::platform
