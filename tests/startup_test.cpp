/*
 * Checks three startup and shutdown behaviours: the single-instance file lock, the exit clean-up
 * of preview video and recorded viewer processes, and how two device snapshots are compared to
 * give an arrival, a removal or no change.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

using testing::FolderOf;
using testing::TempDir;
using testing::WriteText;

TEST(StartupTest, TheInstanceLockIsHeldByOneHolderAtATime) {
  TempDir dir;
  std::string path = dir.File("instance.lock");
  {
    platform::SingleInstanceLock first(path);
    EXPECT_TRUE(first.Acquired());
    // A second lock on the same path must fail while the first is alive; the inner block ends the
    // first lock's lifetime so that the later lock can check release on destruction.
    platform::SingleInstanceLock second(path);
    EXPECT_FALSE(second.Acquired());
  }
  platform::SingleInstanceLock after(path);  // released with its holder
  EXPECT_TRUE(after.Acquired());
}

TEST(StartupTest, ShutDownDeletesThePreviewVideoAndEndsOnlyRecordedViewers) {
  TempDir dir;
  std::string folder = FolderOf(dir);
  WriteText(folder + "tmp.avi", "video");
  WriteText(folder + "keep.avi", "video");
  // Add rejects -5, so the recorded list stays empty and clean-up has no viewer to end.
  ViewerProcesses::Get().Add(-5);  // not a process id: never recorded
  EXPECT_TRUE(ViewerProcesses::Get().Pids().empty());
  // Only tmp.avi is expected to go; keep.avi shows that other video files in the same folder are
  // left alone.
  CleanUpAtExit(folder);
  EXPECT_FALSE(platform::PathExists(folder + "tmp.avi"));
  EXPECT_TRUE(platform::PathExists(folder + "keep.avi"));
  EXPECT_NE(platform::EndProcess(0), 0);  // never "every process of the group"
}

TEST(StartupTest, DeviceSnapshotsTellArrivalsFromRemovals) {
  using Set = std::set<std::string>;
  struct Case {
    Set before, after;
    DeviceChange change;
  } cases[] = {
      {{"sda:100"}, {"sda:100"}, DeviceChange::kNone},
      {{"sda:100"}, {"sda:100", "sdb:64", "sdb1:2048:62"}, DeviceChange::kArrival},
      {{"sda:100", "sdb:64"}, {"sda:100"}, DeviceChange::kRemoval},
      {{"sdb:64"}, {"sdc:64"}, DeviceChange::kArrival},  // swapped between two polls
      {{"sdb:0"}, {"sdb:64"}, DeviceChange::kArrival},   // a card into an empty reader
  };
  // The cases compare whole sets, so the last two show that changed contents with an unchanged
  // count still read as an arrival.
  for (const Case& c : cases) EXPECT_EQ(CompareDeviceSnapshots(c.before, c.after), c.change);
}

}  // namespace
}  // namespace keldrin
