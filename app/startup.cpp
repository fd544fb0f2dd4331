/*
 * Start-up and shut-down helpers. They give the lock and socket paths for a single running
 * instance and keep a process-wide set of viewer process ids under a mutex, which is ended at
 * exit. A DevicePoller compares snapshots of disks and partitions to report arrivals and removals.
 */
#include "app/startup.h"

#include <algorithm>
#include <iterator>

#include "platform/block_devices.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace keldrin {

std::string InstanceLockPath() { return platform::RuntimeFolder() + "norvenda-keldrin.lock"; }

std::string InstanceSocketName() { return platform::RuntimeFolder() + "norvenda-keldrin.sock"; }

ViewerProcesses& ViewerProcesses::Get() {
  static ViewerProcesses processes;
  return processes;
}

void ViewerProcesses::Add(int64_t pid) {
  std::lock_guard lock(mutex_);
  // Ids of zero or below are ignored.
  if (pid > 0) pids_.insert(pid);
}

void ViewerProcesses::Forget(int64_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
}

void ViewerProcesses::EndAll() {
  std::set<int64_t> pids;
  {
    std::lock_guard lock(mutex_);
    // The set is swapped out under the lock and the processes are ended after it is released, so
    // Add and Forget do not wait on EndProcess; the registry is empty afterwards.
    pids.swap(pids_);
  }
  for (int64_t pid : pids) platform::EndProcess(pid);
}

std::vector<int64_t> ViewerProcesses::Pids() const {
  std::lock_guard lock(mutex_);
  // Returns a copy in ascending id order.
  return {pids_.begin(), pids_.end()};
}

void CleanUpAtExit(const std::string& scan_log_folder) {
  ViewerProcesses::Get().EndAll();
  // scan_log_folder must end with '/'.
  platform::RemoveFile(scan_log_folder + "tmp.avi");
}

// The first snapshot is taken here, so the first Poll reports only changes since construction.
DevicePoller::DevicePoller() : last_(Snapshot()) {}

DeviceChange DevicePoller::Poll() {
  std::set<std::string> now = Snapshot();
  DeviceChange change = CompareDeviceSnapshots(last_, now);
  last_ = std::move(now);
  return change;
}

std::set<std::string> DevicePoller::Snapshot() {
  std::set<std::string> view;
  platform::DeviceRoots roots = platform::CurrentDeviceRoots();
  for (const std::string& disk : platform::ListWholeDisks(roots)) {
    platform::SysDisk info;
    if (platform::ReadSysDisk(roots, disk, &info) != 0) continue;
    // Entries carry sizes and start sectors, so a resized disk or a moved partition shows up as
    // one entry gone and one new. A disk whose information cannot be read is left out together
    // with its partitions.
    view.insert(disk + ":" + std::to_string(info.size_512));
    for (const platform::SysPartition& part : platform::ListSysPartitions(roots, disk)) {
      view.insert(part.name + ":" + std::to_string(part.start_512) + ":" +
                  std::to_string(part.size_512));
    }
  }
  return view;
}

DeviceChange CompareDeviceSnapshots(const std::set<std::string>& before,
                                    const std::set<std::string>& after) {
  bool added = std::any_of(after.begin(), after.end(),
                           [&](const std::string& s) { return before.count(s) == 0; });
  // Arrival is checked first, so a change that both adds and removes entries reports kArrival.
  if (added) return DeviceChange::kArrival;
  bool removed = std::any_of(before.begin(), before.end(),
                             [&](const std::string& s) { return after.count(s) == 0; });
  return removed ? DeviceChange::kRemoval : DeviceChange::kNone;
}

}  // namespace keldrin
