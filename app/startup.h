// What the desktop program does around its window: the single-instance names, the viewer
// processes it must end at exit, the clean-up of the preview file, and the device poll that
// stands in for device-change notifications.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace keldrin {

inline constexpr const char* kMainWindowTitle = "Free Keldrin";
inline constexpr const char* kAlreadyRunningText = "Norvenda Keldrin is running.";

// Lock file and local socket name of the running instance (per user).
std::string InstanceLockPath();
std::string InstanceSocketName();

// Viewer processes started by the preview; ended at exit. Only ids recorded here are ever ended.
class ViewerProcesses {
 public:
  static ViewerProcesses& Get();
  void Add(int64_t pid);
  void Forget(int64_t pid);
  // Ends every recorded process and forgets them all.
  void EndAll();
  std::vector<int64_t> Pids() const;

 private:
  mutable std::mutex mutex_;
  std::set<int64_t> pids_;
};

// The shut-down steps after the message loop: end the viewers, delete "tmp.avi" of the ScanLog
// folder (scan_log_folder ends with '/').
void CleanUpAtExit(const std::string& scan_log_folder);

enum class DeviceChange { kNone, kArrival, kRemoval };

// Watches the kernel's disks and partitions by polling: each Poll compares what is there with
// the previous call. An arrival wins when both happened between two polls, so the new medium
// gets listed and selected.
class DevicePoller {
 public:
  DevicePoller();
  DeviceChange Poll();
  // The current view of the devices (one entry per disk and partition).
  static std::set<std::string> Snapshot();

 private:
  std::set<std::string> last_;
};

DeviceChange CompareDeviceSnapshots(const std::set<std::string>& before,
                                    const std::set<std::string>& after);

}  // namespace keldrin
