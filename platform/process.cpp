/*
 * Answers terminal questions, catches termination signals in two ways, and tells whether a path
 * lies on a given block device. InstallInterruptFlag's handler only sets a flag that callers poll
 * through InterruptRequested and reset with ClearInterrupt. TerminationSignalFd instead has each
 * signal write its number into a non-blocking pipe, which an event loop watches and drains with
 * TakeTerminationSignal. Both install handlers for SIGINT and SIGTERM, so whichever is called
 * later replaces the other's handler for those two signals. PathIsOnDevice compares device
 * numbers, then sysfs whole-disk folders so that partitions of one disk match.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace keldrin::platform {
namespace {

// Written only from the signal handler; volatile sig_atomic_t keeps that access well-defined
// there.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  // A second signal before ClearInterrupt ends the process at once; _exit, because only
  // async-signal-safe calls may run in a handler.
  if (g_interrupted) _exit(130);
  g_interrupted = 1;
}

// "/sys/dev/block/M:m" resolves into the device's sysfs folder; for a partition its parent is
// the whole disk.
std::string SysfsFolder(dev_t dev) {
  std::error_code ec;
  // canonical follows the /sys/dev/block link to the device's real sysfs folder; any error gives
  // an empty string, which callers treat as unknown.
  auto p = std::filesystem::canonical(
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
  return ec ? std::string() : p.string();
}

std::string WholeDiskFolder(dev_t dev) {
  std::string folder = SysfsFolder(dev);
  if (folder.empty()) return folder;
  // Only a partition's folder has a "partition" entry, and its parent folder is the whole disk.
  if (std::filesystem::exists(folder + "/partition")) {
    return std::filesystem::path(folder).parent_path().string();
  }
  return folder;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws {};
  // Not a terminal (ioctl fails) or a reported width of 0 both fall back to 80.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void InstallInterruptFlag() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  // No SA_RESTART here, so a blocking call cut short by the signal may fail with EINTR instead of
  // resuming.
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

namespace {
// Stays {-1, -1} until the first TerminationSignalFd call creates the pipe.
int g_termination_pipe[2] = {-1, -1};

void OnTermination(int signal_number) {
  // write may change errno under code that the signal interrupted.
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  // The write end is non-blocking: when the pipe is full the byte is dropped rather than blocking
  // inside the handler.
  [[maybe_unused]] ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

int TerminationSignalFd() {
  // Later calls return the same reading end without installing the handlers again.
  if (g_termination_pipe[0] >= 0) return g_termination_pipe[0];
  if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnTermination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  return g_termination_pipe[0];
}

int TakeTerminationSignal() {
  char byte = 0;
  // On an empty pipe the non-blocking read fails with EAGAIN, reported as 0.
  if (g_termination_pipe[0] < 0 || ::read(g_termination_pipe[0], &byte, 1) != 1) return 0;
  return static_cast<unsigned char>(byte);
}

bool InterruptRequested() { return g_interrupted != 0; }
void ClearInterrupt() { g_interrupted = 0; }

bool PathIsOnDevice(const std::string& path, const std::string& device_path) {
  struct stat dev_st {};
  if (::stat(device_path.c_str(), &dev_st) != 0 || !S_ISBLK(dev_st.st_mode)) return false;
  // The destination may not exist yet: test its nearest existing ancestor.
  std::filesystem::path p = std::filesystem::absolute(path);
  struct stat st {};
  // Climbs to the nearest existing ancestor: for "/mnt/x/new/dir" where only "/mnt/x" exists,
  // "/mnt/x" is tested.
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  // st_dev is the device holding the file system, st_rdev the device the node stands for.
  if (st.st_dev == dev_st.st_rdev) return true;
  // Covers a path on a partition of the disk named by device_path, and the reverse, through their
  // shared whole-disk folder.
  std::string a = WholeDiskFolder(st.st_dev), b = WholeDiskFolder(dev_st.st_rdev);
  return !a.empty() && a == b;
}

}  // namespace keldrin::platform
