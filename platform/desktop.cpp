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

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/block_devices.h"

namespace keldrin::platform {

std::string FileSystemTypeAt(const std::string& path) {
  std::error_code ec;
  std::filesystem::path probe = std::filesystem::absolute(path, ec);
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  std::filesystem::path real = std::filesystem::canonical(probe, ec);
  if (ec) return {};
  std::string target = real.string();
  // mountinfo: id parent major:minor root mount-point options ... - fstype source super-options
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_type, best_source;
  std::size_t best_length = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    bool inside = target == mount_point ||
                  (target.rfind(mount_point, 0) == 0 &&
                   (mount_point == "/" || target[mount_point.size()] == '/'));
    if (inside && mount_point.size() >= best_length) {
      best_length = mount_point.size();
      best_type = type;
      best_source = source;
    }
  }
  if (best_type == "vfat" || best_type == "msdos") {
    FileSystemProbe found;
    if (ProbeFileSystem(best_source, 0, 0, &found) == 0 && !found.version.empty()) {
      return found.version;
    }
    return "FAT";
  }
  return best_type;
}

}  // namespace keldrin::platform
