#include "engines/engine_factory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/engine.h"
#include "engines/ext_engine.h"
#include "platform/block_devices.h"
#include "storage/disks.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/scan_context_for_tests.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CopyInto;
using testing::HaveTool;
using testing::MakeSparseFile;
using testing::RunTool;
using testing::TempDir;

CFastExtRecovery* AsExt(const std::unique_ptr<IFileRecoveryParse>& e) {
  return dynamic_cast<CFastExtRecovery*>(e.get());
}

// A whole-card image as dd makes it: MBR, a FAT16 primary at 2048 and an ext2 logical partition
// at 24576 inside an extended partition, free space after.
class WholeDiskImage : public ::testing::Test {
 protected:
  static constexpr uint64_t kSectors = 131072;  // 64 MiB

  void SetUp() override {
    if (!HaveTool("sfdisk") || !HaveTool("mkfs.vfat") || !HaveTool("mkfs.ext2")) {
      GTEST_SKIP() << "sfdisk, mkfs.vfat or mkfs.ext2 missing";
    }
    image_ = dir_.File("card.img");
    MakeSparseFile(image_, kSectors * 512);
    ASSERT_TRUE(
        RunTool("printf 'label: dos\\nstart=2048, size=20480, type=6\\n"
                "start=22528, size=30720, type=5\\n"
                "start=24576, size=20480, type=83\\n' | sfdisk " +
                image_));
    fat_ = dir_.File("fat.img");
    MakeSparseFile(fat_, 20480 * 512);
    ASSERT_TRUE(RunTool("mkfs.vfat -F 16 " + fat_));
    ext_ = dir_.File("ext.img");
    MakeSparseFile(ext_, 20480 * 512);
    ASSERT_TRUE(RunTool("mkfs.ext2 -q -F -L logical " + ext_));
    CopyInto(fat_, image_, 2048 * 512);
    CopyInto(ext_, image_, 24576 * 512);
  }

  TempDir dir_;
  std::string image_, fat_, ext_;
};

TEST_F(WholeDiskImage, StandsAsADiskWhosePartitionsTheEnginesOpen) {
  EXPECT_EQ(ClassifyImage(image_), ImageLayout::kPartitioned);
  EXPECT_EQ(ClassifyImage(fat_), ImageLayout::kVolume);
  EXPECT_EQ(ClassifyImage(dir_.File("missing.img")), ImageLayout::kUnreadable);

  const int32_t disk = RegisterImageDisk(image_);
  EXPECT_GE(disk, kFirstImageDisk);
  EXPECT_EQ(RegisterImageDisk(image_), disk);
  EXPECT_EQ(DiskPath(disk), image_);
  EXPECT_EQ(DiskNumberOfPath(image_), disk);
  EXPECT_EQ(IsRemovableDisk(disk), 0);

  // Listed like a disk, after the machine's own disks.
  DiskList list;
  ASSERT_EQ(BuildDiskList(list), 1);
  ASSERT_EQ(list.disks.count(disk), 1u);
  const auto& records = list.disks[disk];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].partition_number, 1);
  EXPECT_EQ(records[0].first_sector, 2048u);
  EXPECT_EQ(records[0].file_system, "FAT");
  EXPECT_EQ(records[0].type_code, 6);
  EXPECT_EQ(records[0].device_path, image_);
  EXPECT_EQ(records[1].partition_number, 5);
  EXPECT_EQ(records[1].first_sector, 24576u);
  EXPECT_EQ(records[1].length, 20480u);
  EXPECT_EQ(records[1].file_system, "ext2");
  EXPECT_EQ(records[1].label, "logical");
  EXPECT_EQ(records[1].type_code, 0x83);
  EXPECT_NE(records[1].drive_letter, 0);
  EXPECT_FALSE(records[2].IsVolume());
  EXPECT_EQ(records[2].first_sector, 45056u);
  EXPECT_EQ(records[2].length, kSectors - 45056u);

  // The ext partition opens at its own first sector, positions relative to the image.
  auto engine = CreateEngineForDisk(testing::ScratchScanContext(), disk, 24576, 20480,
                                    records[1].drive_letter, false);
  ASSERT_NE(AsExt(engine), nullptr);
  EXPECT_TRUE(AsExt(engine)->IsOpen());
  EXPECT_EQ(AsExt(engine)->disk_number(), disk);
  EXPECT_EQ(AsExt(engine)->start_sector(), 24576u);
  EXPECT_EQ(AsExt(engine)->sector_count(), 20480u);
  EXPECT_EQ(engine->Scan(nullptr), 0);
  std::vector<ScanRecord> out;
  EXPECT_EQ(engine->ListChildren(nullptr, 0, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(engine->GetRecordCount(), 0u);
  EXPECT_EQ(engine->SearchByType(".jpg", out), 0);

  // The FAT partition is never taken for ext; the MBR itself and the free space are nothing.
  EXPECT_EQ(AsExt(CreateEngineForDisk(testing::ScratchScanContext(), disk, 2048, 20480, 1, false)),
            nullptr);
  EXPECT_EQ(CreateEngineForDisk(testing::ScratchScanContext(), disk, 0, kSectors, 0, false),
            nullptr);
  EXPECT_EQ(
      CreateEngineForDisk(testing::ScratchScanContext(), disk, 45056, kSectors - 45056, 0, false),
      nullptr);
  // A boot area that would run past the end of the medium is short: no engine.
  EXPECT_EQ(CreateEngineForDisk(testing::ScratchScanContext(), disk, kSectors - 8, 8, 0, false),
            nullptr);
  // Opened as one volume at sector 0, the whole image holds no file system.
  EXPECT_EQ(CreateEngineForImage(testing::ScratchScanContext(), image_, 0, false), nullptr);

  UnregisterImageDisk(disk);
  EXPECT_FALSE(IsImageDisk(disk));
  EXPECT_EQ(DiskPath(disk), "");
  EXPECT_EQ(CreateEngineForDisk(testing::ScratchScanContext(), disk, 24576, 20480, 0, false),
            nullptr);
}

TEST_F(WholeDiskImage, ListedOnceThroughARealLoopDevice) {
  if (!HaveTool("losetup")) GTEST_SKIP() << "losetup missing";
  const std::string out = dir_.File("loop.txt");
  if (!RunTool("{ losetup -f --show -P -r " + image_ + " > " + out + "; }")) {
    GTEST_SKIP() << "no loop device available here";
  }
  std::string loop;
  std::ifstream(out) >> loop;
  struct Detach {
    std::string dev;
    ~Detach() { RunTool("losetup -d " + dev); }
  } detach{loop};
  ASSERT_FALSE(loop.empty());

  const int32_t disk = DiskNumberOfPath(loop);
  ASSERT_GE(disk, 0) << loop << " is not among the disks";
  DiskList list;
  ASSERT_EQ(BuildDiskList(list), 1);
  ASSERT_EQ(list.disks.count(disk), 1u);
  std::vector<uint64_t> firsts;
  for (const auto& r : list.disks[disk]) {
    if (r.IsVolume()) firsts.push_back(r.first_sector);
  }
  // Partition nodes appear only where udev runs; the kernel's partitions are enough here.
  if (firsts.empty()) GTEST_SKIP() << "the kernel did not scan the loop device's partitions";
  EXPECT_EQ(firsts, (std::vector<uint64_t>{2048, 24576}));
  auto engine = CreateEngineForDisk(testing::ScratchScanContext(), disk, 24576, 20480, 0, false);
  EXPECT_NE(AsExt(engine), nullptr);
}

TEST(EngineFactory, ImagesAreClassifiedByTheirBootArea) {
  if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 missing";
  TempDir dir;
  const std::string ext = dir.File("ext.img");
  MakeSparseFile(ext, 16u << 20);
  ASSERT_TRUE(RunTool("mkfs.ext4 -q -F " + ext));
  auto engine = CreateEngineForImage(testing::ScratchScanContext(), ext, 'E', false);
  ASSERT_NE(AsExt(engine), nullptr);
  EXPECT_EQ(engine->Scan(nullptr), 0);
  EXPECT_EQ(engine->GetRecordCount(), 0u);

  // Nothing recognisable, too short for a boot area, or missing: no engine, no crash.
  const std::string zeros = dir.File("zeros.img");
  MakeSparseFile(zeros, 1u << 20);
  EXPECT_EQ(CreateEngineForImage(testing::ScratchScanContext(), zeros, 0, false), nullptr);
  const std::string short_ext = dir.File("short.img");
  MakeSparseFile(short_ext, 8192);
  CopyInto(ext, short_ext, 0);  // the whole volume, then cut to 8 KiB below
  fs::resize_file(short_ext, 8192);
  EXPECT_EQ(CreateEngineForImage(testing::ScratchScanContext(), short_ext, 0, false), nullptr);
  EXPECT_EQ(CreateEngineForImage(testing::ScratchScanContext(), dir.File("missing.img"), 0, false),
            nullptr);
}

}  // namespace
}  // namespace keldrin
