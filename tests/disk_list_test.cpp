/*
 * Tests the disk list. LayOutDisk turns one disk's partitions into records in disk order, adding
 * free gaps or a whole-disk record. NumberLetterlessVolumes, the snapshot and the cursor walk then
 * number and visit the whole DiskList. The FakeSystem fixture builds a sysfs tree, a /dev folder
 * and a mountinfo file under a temporary folder and points the platform's device roots there for
 * one test, restoring them afterwards. Against it, the tests check disk numbering by name,
 * removable detection, BuildDiskList over file systems made by sfdisk and mkfs tools, removal
 * detection and error texts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/block_devices.h"
#include "storage/disks.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CopyInto;
using testing::HaveTool;
using testing::MakeSparseFile;
using testing::RunTool;
using testing::TempDir;

// 255 heads times 63 sectors is 16065 sectors; gaps of this size or less are not listed.
constexpr uint64_t kCylinder = 255 * 63;

// Input record for LayOutDisk: a FAT32 volume as partition 1 of the given disk.
PartitionRecord Volume(int32_t disk, uint64_t first, uint64_t length) {
  PartitionRecord r;
  r.disk_number = disk;
  r.partition_number = 1;
  r.first_sector = first;
  r.length = length;
  r.type_code = 0x0B;
  r.file_system = "FAT32";
  return r;
}

TEST(DiskLayout, GapsOnlyBeyondACylinderAndWholeDisksWithoutVolumes) {
  // A card with one FAT32 partition at 1 MiB: the 1985 sectors before it are no gap.
  auto card = LayOutDisk(2, {Volume(2, 2048, 100000)}, 2048 + 100000 + 16065, 512, kCylinder);
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].first_sector, 2048u);

  // Out of order, with room before, between and after: gaps appear in disk order.
  auto disk =
      LayOutDisk(0, {Volume(0, 200000, 1000), Volume(0, 63, 100000)}, 300000, 512, kCylinder);
  ASSERT_EQ(disk.size(), 4u);
  EXPECT_EQ(disk[0].first_sector, 63u);
  EXPECT_EQ(disk[1].first_sector, 100063u);
  EXPECT_EQ(disk[1].length, 99937u);
  // A gap record has no type and no drive letter, and all its bytes count as free.
  EXPECT_EQ(disk[1].type_code, 0);
  EXPECT_EQ(disk[1].drive_letter, 0);
  EXPECT_EQ(disk[1].disk_number, 0);
  EXPECT_EQ(disk[1].total_bytes, 99937u * 512);
  EXPECT_EQ(disk[1].free_bytes, disk[1].total_bytes);
  EXPECT_EQ(disk[1].used_bytes, 0u);
  EXPECT_EQ(disk[2].first_sector, 200000u);
  EXPECT_EQ(disk[3].first_sector, 201000u);
  EXPECT_EQ(disk[3].length, 99000u);

  // With no volumes, the whole disk is one record, with its bytes counted at the 4096-byte sector
  // size.
  auto raw = LayOutDisk(1, {}, 7744512, 4096, kCylinder);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first_sector, 0u);
  EXPECT_EQ(raw[0].length, 7744512u);
  EXPECT_EQ(raw[0].total_bytes, 7744512ull * 4096);
  EXPECT_FALSE(raw[0].IsVolume());
  EXPECT_TRUE(LayOutDisk(1, {}, 0, 512, kCylinder).empty());  // card reader without a card
}

TEST(DiskLayout, VolumesAreNumberedByTheirPlaceInTheWholeList) {
  DiskList list;
  // Disk 0 keeps a tail of 100000 - 3048 = 96952 sectors, beyond a cylinder, so it gets a gap
  // record. Disk 3's tail of 952 sectors does not.
  list.disks[0] = LayOutDisk(0, {Volume(0, 2048, 1000)}, 100000, 512, kCylinder);  // + tail gap
  list.disks[3] = LayOutDisk(3, {Volume(3, 2048, 1000)}, 4000, 512, kCylinder);
  NumberLetterlessVolumes(list);
  std::vector<PartitionRecord> all;
  SnapshotDiskList(list, all);
  // Letters follow each record's 1-based place in the whole list: the volume in first place gets
  // 1, the gap in second place keeps 0, and disk 3's volume in third place gets 3.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].drive_letter, 1);
  EXPECT_EQ(all[1].drive_letter, 0);
  EXPECT_EQ(all[2].drive_letter, 3);

  std::size_t cursor = 0;
  PartitionRecord r;
  int walked = 0;
  // The cursor walk visits records in the same order as the snapshot.
  while (NextPartitionRecord(list, cursor, r))
    EXPECT_EQ(r.first_sector, all[walked++].first_sector);
  EXPECT_EQ(walked, 3);
}

// A small sysfs tree, /dev folder and mountinfo of our own, in place of the machine's.
class FakeSystem : public ::testing::Test {
 protected:
  // Creates empty sysfs and /dev folders and an empty mountinfo, then points the platform at them;
  // the previous roots are kept in saved_.
  FakeSystem() : saved_(platform::CurrentDeviceRoots()) {
    roots_.sys_block = dir_.File("sys/block");
    roots_.dev = dir_.File("dev");
    roots_.mountinfo = dir_.File("mountinfo");
    fs::create_directories(roots_.sys_block);
    fs::create_directories(roots_.dev);
    std::ofstream(roots_.mountinfo).flush();
    platform::SetDeviceRoots(roots_);
  }
  // The destructor body runs before any member is destroyed, so the previous roots come back while
  // dir_ still exists.
  ~FakeSystem() override { platform::SetDeviceRoots(saved_); }

  // Each value ends with a newline, as sysfs attribute files do.
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
  }

  // bus "usb" places the disk below a USB controller, as the kernel's device tree does.
  fs::path AddDisk(const std::string& name, uint64_t size_512, const std::string& dev_id,
                   bool removable = false, const std::string& bus = "pci") {
    // The real device folder lives under sys/devices, and sys/block holds only a symlink to it, so
    // the bus shows in the resolved path.
    const fs::path real = dir_.path() / "sys/devices" / bus / "host0" / "block" / name;
    Write(real / "size", std::to_string(size_512));
    Write(real / "removable", removable ? "1" : "0");
    Write(real / "dev", dev_id);
    Write(real / "queue/logical_block_size", "512");
    fs::create_directory_symlink(real, fs::path(roots_.sys_block) / name);
    return real;
  }
  void AddPartition(const std::string& disk, const std::string& name, int number, uint64_t start,
                    uint64_t size, const std::string& dev_id) {
    // The path goes through the sys/block symlink, so partition folders land inside the disk's
    // real folder.
    const fs::path p = fs::path(roots_.sys_block) / disk / name;
    Write(p / "partition", std::to_string(number));
    Write(p / "start", std::to_string(start));
    Write(p / "size", std::to_string(size));
    Write(p / "dev", dev_id);
  }
  std::string Node(const std::string& name) const { return roots_.dev + "/" + name; }

  TempDir dir_;
  platform::DeviceRoots roots_;
  platform::DeviceRoots saved_;
};

TEST_F(FakeSystem, DisksAreNumberedByNameAndRemovableByFlagBusOrCard) {
  // sdb sits below a USB controller, sdc has the removable flag, and mmcblk0 is a card.
  AddDisk("sdb", 1000, "8:16", false, "usb1/1-1");
  AddDisk("sda", 1000, "8:0");
  AddDisk("sdc", 1000, "8:32", /*removable=*/true);
  AddDisk("mmcblk0", 1000, "179:0");
  AddDisk("loop0", 0, "7:0");  // not attached
  AddDisk("loop1", 1000, "7:1");
  Write(fs::path(roots_.sys_block) / "loop1/loop/backing_file", "/tmp/card.img");
  for (const char* skipped : {"ram0", "zram0", "dm-0", "sr0"}) AddDisk(skipped, 1000, "1:1");

  // Names are sorted, and each name's place is its disk number. loop0, with size 0, and the ram,
  // zram, dm and sr devices are left out.
  const std::vector<std::string> order = {"loop1", "mmcblk0", "sda", "sdb", "sdc"};
  EXPECT_EQ(platform::ListWholeDisks(roots_), order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(DiskPath(static_cast<int32_t>(i)), Node(order[i]));
    EXPECT_EQ(DiskNumberOfPath(Node(order[i])), static_cast<int32_t>(i));
  }
  // Numbers outside 0 to 4 give an empty path.
  EXPECT_EQ(DiskPath(5), "");
  EXPECT_EQ(DiskPath(-1), "");
  EXPECT_EQ(DiskNumberOfPath(Node("ram0")), -1);

  // mmcblk0 counts as removable as a card, sdb by its bus and sdc by its flag.
  const int32_t removable[] = {0, 1, 0, 1, 1};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(IsRemovableDisk(i), removable[i]) << order[i];
  EXPECT_EQ(IsRemovableDisk(9), 0);
}

TEST_F(FakeSystem, ListsVolumesGapsAndWholeDisksWithNamesLabelsAndSpace) {
  for (const char* tool : {"sfdisk", "mkfs.vfat", "mkfs.ext2", "mkfs.exfat"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  // sdb: 100 MiB, FAT16 at 2048, ext2 at 65536 and exFAT at 100352, with a gap after the first
  // and free space at the end.
  const std::string sdb = Node("sdb");
  // The disk node is itself a sparse file of 204800 sectors, which sfdisk partitions in place.
  MakeSparseFile(sdb, 204800ull * 512);
  ASSERT_TRUE(
      RunTool("printf 'label: dos\\nstart=2048, size=40960, type=e\\n"
              "start=65536, size=32768, type=83\\n"
              "start=100352, size=32768, type=7\\n' | sfdisk " +
              sdb));
  // Each file system is made in its own file, then copied into the disk at its start sector times
  // 512.
  MakeSparseFile(Node("sdb1"), 40960ull * 512);
  ASSERT_TRUE(RunTool("mkfs.vfat -F 16 -n CARDFAT " + Node("sdb1")));
  MakeSparseFile(Node("sdb2"), 32768ull * 512);
  ASSERT_TRUE(RunTool("mkfs.ext2 -q -F -L cardext " + Node("sdb2")));
  CopyInto(Node("sdb1"), sdb, 2048ull * 512);
  CopyInto(Node("sdb2"), sdb, 65536ull * 512);
  // sdb3 gets no node, as where no udev runs: it is probed through the disk node.
  const std::string exfat = dir_.File("exfat.img");
  MakeSparseFile(exfat, 32768ull * 512);
  ASSERT_TRUE(RunTool("mkfs.exfat -L CARDX " + exfat));
  CopyInto(exfat, sdb, 100352ull * 512);
  // The sysfs entries are added after the images are written; sdb is flagged removable.
  AddDisk("sdb", 204800, "8:16", true);
  AddPartition("sdb", "sdb1", 1, 2048, 40960, "8:17");
  AddPartition("sdb", "sdb2", 2, 65536, 32768, "8:18");
  AddPartition("sdb", "sdb3", 3, 100352, 32768, "8:19");
  // sdb1 is mounted (any folder stands for it: statvfs answers for that folder's file system).
  const std::string mount = dir_.File("mnt card");
  fs::create_directories(mount);
  // mountinfo escapes the space in the mount point as \040, and 8:17 is sdb1's device number. The
  // record's root_path must therefore come back unescaped, with a trailing slash.
  std::ofstream(roots_.mountinfo) << "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                  << "41 30 8:17 / " << dir_.File("mnt\\040card")
                                  << " rw,relatime - vfat /dev/sdb1 rw\n";
  // mmcblk0: a card with nothing on it; sda: a reader without a card.
  MakeSparseFile(Node("mmcblk0"), 16384ull * 512);
  AddDisk("mmcblk0", 16384, "179:0");
  MakeSparseFile(Node("sda"), 0);
  AddDisk("sda", 0, "8:0");

  DiskList list;
  // Disk numbers follow the sorted names: mmcblk0 is 0, sda 1 and sdb 2. sda, at size 0, is left
  // out of the map.
  ASSERT_EQ(BuildDiskList(list), 1);
  EXPECT_TRUE(list.errors.empty());
  ASSERT_EQ(list.disks.size(), 2u);  // 0 mmcblk0, 2 sdb
  ASSERT_EQ(list.disks.count(0), 1u);
  ASSERT_EQ(list.disks.count(2), 1u);

  // The blank card is one whole-disk record with no letter.
  const auto& card = list.disks[0];
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].length, 16384u);
  EXPECT_EQ(card[0].drive_letter, 0);

  const auto& d = list.disks[2];
  ASSERT_EQ(d.size(), 5u);
  const PartitionRecord& fat = d[0];
  // Letters count places in the whole list: the card's record is 1, FAT 2, the gap 3, ext2 4 and
  // exFAT 5.
  EXPECT_EQ(fat.drive_letter, 2);
  EXPECT_EQ(fat.type_code, 6);
  EXPECT_EQ(fat.file_system, "FAT");
  EXPECT_EQ(fat.label, "CARDFAT");
  EXPECT_EQ(fat.partition_number, 1);
  EXPECT_EQ(fat.first_sector, 2048u);
  EXPECT_EQ(fat.length, 40960u);
  EXPECT_EQ(fat.root_path, mount + "/");
  EXPECT_GT(fat.total_bytes, 0u);
  EXPECT_EQ(fat.used_bytes, fat.total_bytes - fat.free_bytes);
  EXPECT_EQ(fat.device_path, Node("sdb1"));

  EXPECT_FALSE(d[1].IsVolume());
  // This gap runs from the end of sdb1, at 2048 + 40960 = 43008, to sdb2's start at 65536. The
  // 2048 sectors between sdb2's end at 98304 and sdb3 stay within a cylinder and are not listed.
  EXPECT_EQ(d[1].first_sector, 43008u);
  EXPECT_EQ(d[1].length, 65536u - 43008u);

  const PartitionRecord& ext = d[2];
  EXPECT_EQ(ext.drive_letter, 4);
  EXPECT_EQ(ext.type_code, 0x83);
  EXPECT_EQ(ext.file_system, "ext2");
  EXPECT_EQ(ext.label, "cardext");
  // ext2 is not mounted, so it has no root path, its total comes from its length, and its free
  // space is 0.
  EXPECT_TRUE(ext.root_path.empty());
  EXPECT_EQ(ext.total_bytes, 32768u * 512);
  EXPECT_EQ(ext.free_bytes, 0u);

  // exFAT keeps the partition table's type byte.
  EXPECT_EQ(d[3].file_system, "exFAT");
  EXPECT_EQ(d[3].label, "CARDX");
  EXPECT_EQ(d[3].type_code, 7);
  EXPECT_EQ(d[3].drive_letter, 5);

  // The tail gap begins where sdb3 ends, at 100352 + 32768 = 133120.
  EXPECT_EQ(d[4].first_sector, 133120u);
  EXPECT_EQ(d[4].length, 204800u - 133120u);

  // The folder standing for the mount lies on a busy file system: its free space moves.
  uint64_t free = 0;
  // Volumes are looked up by disk number and first sector. A return of 0 means success, and a
  // first sector that no record has fails.
  EXPECT_EQ(GetVolumeFreeBytes(2, 2048, &free), 0);
  EXPECT_GT(free, 0u);
  EXPECT_GT(VolumeFreeBytesFingerprint(2, 2048), 0u);
  EXPECT_EQ(GetVolumeFreeBytes(2, 65536, &free), 0);
  EXPECT_EQ(free, 0u);
  EXPECT_NE(GetVolumeFreeBytes(2, 12345, &free), 0);
  EXPECT_EQ(VolumeFreeBytesFingerprint(7, 2048), 0u);
  std::string name;
  EXPECT_EQ(GetVolumeFileSystem(2, 65536, &name), 0);
  EXPECT_EQ(name, "ext2");
  uint64_t length = 0;
  EXPECT_EQ(GetDiskLength(2, &length), 0);
  EXPECT_EQ(length, 204800u * 512);

  // The card is pulled: every record of its disk is reported as removed, the others stay.
  std::vector<PartitionRecord> before, removed;
  SnapshotDiskList(list, before);
  fs::remove(fs::path(roots_.sys_block) / "sdb");
  // The call returns 1 when something was removed and lists sdb's five records, not the card's.
  EXPECT_EQ(FindRemovedPartitions(list, before, removed), 1);
  ASSERT_EQ(removed.size(), 5u);
  for (const auto& r : removed) EXPECT_EQ(r.disk_number, 2);
  removed.clear();
  // A fresh snapshot taken after that search finds nothing more removed.
  SnapshotDiskList(list, before = {});
  EXPECT_EQ(FindRemovedPartitions(list, before, removed), 0);
  EXPECT_TRUE(removed.empty());
}

TEST_F(FakeSystem, UnreadableDiskIsNamedWithTheReason) {
  AddDisk("sdd", 2048, "8:48");  // in sysfs, but its node is missing
  DiskList list;
  // BuildDiskList still returns 1; the unreadable disk shows up only in errors, under disk number
  // 0.
  ASSERT_EQ(BuildDiskList(list), 1);
  EXPECT_TRUE(list.disks.empty());
  ASSERT_EQ(list.errors.size(), 1u);
  EXPECT_EQ(list.errors[0].disk_number, 0);
  EXPECT_NE(list.errors[0].message.find(Node("sdd")), std::string::npos) << list.errors[0].message;

  std::string message;
  // CheckDiskReadable reports a failure with a message naming the node.
  EXPECT_NE(CheckDiskReadable(0, &message), 0);
  EXPECT_NE(message.find(Node("sdd")), std::string::npos);
  // The text must hold the path, the reason for the errno and the word "disk".
  const std::string denied = DeviceErrorText("/dev/sdb", EACCES);
  EXPECT_NE(denied.find("/dev/sdb"), std::string::npos);
  EXPECT_NE(denied.find("permission denied"), std::string::npos);
  EXPECT_NE(denied.find("disk"), std::string::npos);
}

}  // namespace
}  // namespace keldrin
