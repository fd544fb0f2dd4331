/*
 * Checks the boot-area classifiers against volumes made by real formatting tools, and against
 * one-field changes to those volumes. BootAreaOf formats a sparse image with a table entry's
 * command and reads back its first kBootAreaBytes. A test skips an entry, or the whole case, when
 * the tool is absent or fails. ExpectMutations first requires the unchanged area to pass, then
 * patches one field at a time through Patched and compares each verdict with the expected one. The
 * BitLocker test builds its sectors by hand, so it needs no tool.
 */
#include "storage/boot_sector.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::HaveTool;
using testing::MakeSparseFile;
using testing::ReadFileBytes;
using testing::RunTool;
using testing::TempDir;

// One formatting recipe and what each classifier should report for the volume it makes.
struct MadeVolume {
  const char* name;
  const char* tool;
  const char* command;  // %s is the image path
  uint64_t bytes;
  // Expected from ClassifyBootArea, while fat_form is expected from ClassifyFatBootSector, which
  // gives kNone for every non-FAT entry.
  BootAreaKind kind;
  FatForm fat_form;
};

// Later tests pick entries by position (1 FAT16, 2 FAT32, 4 NTFS, 5 ext2, 6 ext4), so reordering
// this table changes what those tests check.
const MadeVolume kVolumes[] = {
    {"FAT12", "mkfs.vfat", "mkfs.vfat -F 12 %s", 4u << 20, BootAreaKind::kFat, FatForm::kFat1216},
    {"FAT16", "mkfs.vfat", "mkfs.vfat -F 16 %s", 32u << 20, BootAreaKind::kFat, FatForm::kFat1216},
    {"FAT32", "mkfs.vfat", "mkfs.vfat -F 32 %s", 64u << 20, BootAreaKind::kFat, FatForm::kFat32},
    {"FAT32 8 KiB clusters", "mkfs.vfat", "mkfs.vfat -F 32 -s 16 %s", 600u << 20,
     BootAreaKind::kFat, FatForm::kFat32},
    {"NTFS", "mkntfs", "mkntfs -F -Q -q %s", 16u << 20, BootAreaKind::kNtfs, FatForm::kNone},
    {"ext2 1 KiB blocks", "mkfs.ext2", "mkfs.ext2 -q -F -b 1024 %s", 8u << 20, BootAreaKind::kExt,
     FatForm::kNone},
    {"ext4 4 KiB blocks", "mkfs.ext4", "mkfs.ext4 -q -F -b 4096 %s", 64u << 20, BootAreaKind::kExt,
     FatForm::kNone},
    {"exFAT", "mkfs.exfat", "mkfs.exfat %s", 16u << 20, BootAreaKind::kExfat, FatForm::kNone},
};

// The first 16 KiB of a volume that the tool made, or nothing when the tool is missing.
std::optional<std::vector<uint8_t>> BootAreaOf(const MadeVolume& v, const TempDir& dir) {
  // A missing tool and a failed run both give nullopt, so callers cannot tell them apart.
  if (!HaveTool(v.tool)) return std::nullopt;
  const std::string path = dir.File("volume.img");
  // The tool formats an existing file of v.bytes. The area is returned as a vector, so a later
  // call that reuses volume.img in the same folder leaves areas already read unchanged.
  MakeSparseFile(path, v.bytes);
  char command[256];
  std::snprintf(command, sizeof command, v.command, path.c_str());
  if (!RunTool(command)) return std::nullopt;
  return ReadFileBytes(path, 0, kBootAreaBytes);
}

// Little-endian, with no bounds check: at + 1 must lie inside b. For example, bytes 0x00 0x02 give
// 0x0200 = 512.
uint16_t LoadLe16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// bytes is taken by value, so the caller's copy stays unchanged. at + with.size() must not exceed
// bytes.size().
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, std::size_t at,
                             std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

// Each detector is cross-checked on every volume, not only on the one it is meant to recognise.
TEST(BootSector, VolumesMadeByRealToolsAreClassified) {
  TempDir dir;
  for (const auto& v : kVolumes) {
    SCOPED_TRACE(v.name);
    auto area = BootAreaOf(v, dir);
    if (!area) {
      std::printf("skipping %s: %s is missing or failed\n", v.name, v.tool);
      continue;
    }
    EXPECT_EQ(ClassifyBootArea(*area), v.kind);
    EXPECT_EQ(ClassifyFatBootSector(*area), v.fat_form);
    EXPECT_EQ(IsNtfsBootSector(*area), v.kind == BootAreaKind::kNtfs);
    EXPECT_EQ(IsExtSuperblock(*area), v.kind == BootAreaKind::kExt);
    EXPECT_FALSE(IsBitLockerBootSector(*area));
    EXPECT_EQ(IsExFatBootSector(*area), std::string(v.name) == "exFAT");
    // Cut to less than a sector (or a superblock), nothing is recognised and nothing is read
    // past the span.
    const auto cut =
        std::span<const uint8_t>(*area).first(v.kind == BootAreaKind::kExt ? 2047 : 511);
    EXPECT_EQ(ClassifyBootArea(cut), BootAreaKind::kUnknown);
  }
}

// Writes bytes over the area starting at offset at; passes is the verdict the detector should then
// give.
struct Mutation {
  const char* name;
  std::size_t at;
  std::vector<uint8_t> bytes;
  bool passes;
};

// ASSERT_TRUE returns only from this helper on failure, so the calling test continues with its
// later checks.
void ExpectMutations(const std::vector<uint8_t>& good, bool (*test)(std::span<const uint8_t>),
                     const std::vector<Mutation>& cases) {
  ASSERT_TRUE(test(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy of good, so changes never add up across cases.
    EXPECT_EQ(test(Patched(good, c.at, c.bytes)), c.passes);
  }
}

// Offsets are boot-sector fields in little-endian order. For example, {0x08, 0x02} at 0x0B is
// 0x0208 = 520 and is rejected, while {0x00, 0x10} is 0x1000 = 4096 and passes.
TEST(BootSector, NtfsFieldRules) {
  TempDir dir;
  auto area = BootAreaOf(kVolumes[4], dir);
  if (!area) GTEST_SKIP() << "mkntfs missing";
  ExpectMutations(*area, IsNtfsBootSector,
                  {
                      {"128 sectors per cluster", 0x0D, {0x80}, false},
                      {"64 sectors per cluster", 0x0D, {64}, true},
                      {"3 sectors per cluster", 0x0D, {3}, false},
                      {"bytes per sector 0", 0x0B, {0, 0}, false},
                      {"bytes per sector 520", 0x0B, {0x08, 0x02}, false},
                      {"bytes per sector 4096", 0x0B, {0x00, 0x10}, true},
                      {"reserved sectors set", 0x0E, {1, 0}, false},
                      {"FAT count set", 0x10, {2}, false},
                      {"byte 0x14 set", 0x14, {1}, false},
                      {"byte 0x15 (media) is free", 0x15, {0x12}, true},
                      {"byte 0x17 set", 0x17, {1}, false},
                      {"byte 0x20 set", 0x20, {1}, false},
                      {"total sectors 0", 0x28, {0, 0, 0, 0, 0, 0, 0, 0}, false},
                      {"OEM name", 0x03, {'N', 'T', 'F', 'S', '!'}, false},
                      {"no 55 AA", 0x1FE, {0x55, 0x00}, false},
                  });
}

TEST(BootSector, FatFieldRulesAndDataClusterRule) {
  TempDir dir;
  auto fat16 = BootAreaOf(kVolumes[1], dir);
  auto fat32 = BootAreaOf(kVolumes[2], dir);
  // Both areas come from mkfs.vfat, so one missing tool skips the whole case.
  if (!fat16 || !fat32) GTEST_SKIP() << "mkfs.vfat missing";
  // Field changes that each FAT form should reject or accept alike. Here 0x0B {0, 1} reads as
  // 0x0100 = 256 bytes per sector.
  const std::vector<Mutation> common = {
      {"bytes per sector 0", 0x0B, {0, 0}, false},
      {"bytes per sector 256", 0x0B, {0, 1}, false},
      {"sectors per cluster 0", 0x0D, {0}, false},
      {"sectors per cluster 3", 0x0D, {3}, false},
      {"sectors per cluster 128", 0x0D, {128}, true},
      {"no FATs", 0x10, {0}, false},
      {"no 55 AA", 0x1FE, {0, 0}, false},
      {"BitLocker name", 0x03, {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'}, false},
  };
  {
    SCOPED_TRACE("FAT16");
    ExpectMutations(*fat16, IsFatBootSector, common);
    ExpectMutations(*fat16, IsFatBootSector,
                    {
                        {"sectors per FAT 0", 0x16, {0, 0}, false},
                        // Reserved sectors beyond the volume: the cluster count would wrap.
                        {"metadata larger than the volume", 0x0E, {0xFF, 0xFF}, false},
                    });
  }
  // mkfs.vfat put this 32 MiB volume's size in the 32-bit field; either field may carry it.
  ASSERT_EQ(LoadLe16(*fat16, 0x13), 0);
  // The 16-bit total at 0x13 becomes 0xFFFF = 65535 sectors and the 32-bit total at 0x20 becomes
  // 0, so only the 16-bit field carries the size.
  const auto only16 = Patched(Patched(*fat16, 0x13, {0xFF, 0xFF}), 0x20, {0, 0, 0, 0});
  EXPECT_TRUE(IsFatBootSector(only16));
  // With both total fields zero, no size is left, so the sector is refused.
  EXPECT_FALSE(IsFatBootSector(Patched(only16, 0x13, {0, 0})));
  {
    SCOPED_TRACE("FAT32");
    ExpectMutations(*fat32, IsFatBootSector, common);
    ExpectMutations(*fat32, IsFatBootSector,
                    {
                        {"no FAT32 text", 0x52, {'F', 'A', 'T', '1', '6'}, false},
                        {"sectors per FAT 0", 0x24, {0, 0, 0, 0}, false},
                        {"32-bit total 0", 0x20, {0, 0, 0, 0}, false},
                        {"metadata larger than the volume", 0x20, {16, 0, 0, 0}, false},
                        // 2^32 - 1 sectors of one sector each: too many clusters for FAT32.
                        {"0x0FFFFFF0 clusters or more", 0x20, {0xFF, 0xFF, 0xFF, 0xFF}, false},
                    });
    // Where both forms hold, the cluster count decides which one is asked first.
    EXPECT_EQ(ClassifyFatBootSector(Patched(*fat32, 0x16, {1, 0})), FatForm::kFat32);
  }
  // A FAT16 volume that carries FAT32 text at 0x52 is still classified by its cluster count.
  EXPECT_EQ(ClassifyFatBootSector(Patched(*fat16, 0x52, {'F', 'A', 'T', '3', '2', ' ', ' ', ' '})),
            FatForm::kFat1216);
}

// The superblock starts at byte 1024 of the area, so every offset here is relative to sb.
TEST(BootSector, ExtSuperblockRules) {
  TempDir dir;
  auto ext2 = BootAreaOf(kVolumes[5], dir);
  auto ext4 = BootAreaOf(kVolumes[6], dir);
  if (!ext2 || !ext4) GTEST_SKIP() << "mkfs.ext2/mkfs.ext4 missing";
  constexpr std::size_t sb = 1024;
  const std::vector<Mutation> common = {
      {"magic", sb + 0x38, {0x53, 0xEE}, false},
      {"no inodes", sb + 0x00, {0, 0, 0, 0}, false},
      {"no blocks", sb + 0x04, {0, 0, 0, 0}, false},
      {"blocks per group 0", sb + 0x20, {0, 0, 0, 0}, false},
      {"inodes per group 0", sb + 0x28, {0, 0, 0, 0}, false},
      {"first inode 2", sb + 0x54, {2, 0, 0, 0}, false},
      {"first inode past the inode count", sb + 0x54, {0xFF, 0xFF, 0xFF, 0x7F}, false},
      {"group counts disagree", sb + 0x28, {1, 0, 0, 0}, false},
  };
  {
    SCOPED_TRACE("ext2, 1 KiB blocks");
    ExpectMutations(*ext2, IsExtSuperblock, common);
    // With 1 KiB blocks the first data block is 1. Setting the block-size shift at 0x18 to 2 gives
    // 1024 << 2 = 4096-byte blocks, which no longer fits that first data block.
    ExpectMutations(
        *ext2, IsExtSuperblock,
        {
            {"first data block 0", sb + 0x14, {0, 0, 0, 0}, false},
            {"4 KiB blocks with first data block 1", sb + 0x18, {2, 0, 0, 0}, false},
            {"first data block past the block count", sb + 0x14, {0xFF, 0xFF, 0xFF, 0xFF}, false},
        });
  }
  {
    SCOPED_TRACE("ext4, 4 KiB blocks");
    ExpectMutations(*ext4, IsExtSuperblock, common);
    // With 4 KiB blocks the first data block must be 0. An out-of-range shift of 0xFF at 0x18 is
    // still expected to pass.
    ExpectMutations(*ext4, IsExtSuperblock,
                    {
                        {"first data block 1", sb + 0x14, {1, 0, 0, 0}, false},
                        {"huge block-size shift", sb + 0x18, {0xFF, 0, 0, 0}, true},
                    });
  }
}

TEST(BootSector, BitLockerByNameOrByTail) {
  // An all-zero 512-byte sector, with neither the name at offset 3 nor the tail pattern.
  std::vector<uint8_t> sector(512, 0);
  EXPECT_FALSE(IsBitLockerBootSector(sector));
  EXPECT_TRUE(IsBitLockerBootSector(Patched(sector, 3, {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'})));
  // The tail sits at 0x1E0: 8 'x' bytes, 19 bytes of 0xFF, then 0x00 0x1F 0x2C at 0x1FB to 0x1FD.
  std::vector<uint8_t> tail(30);
  std::fill_n(tail.begin(), 8, 'x');
  std::fill_n(tail.begin() + 8, 19, 0xFF);
  tail[27] = 0x00, tail[28] = 0x1F, tail[29] = 0x2C;
  EXPECT_TRUE(IsBitLockerBootSector(Patched(sector, 0x1E0, tail)));
  // Changing a single tail byte at 0x1FC is enough to lose the match.
  tail[28] = 0x1E;
  EXPECT_FALSE(IsBitLockerBootSector(Patched(sector, 0x1E0, tail)));
  // A 100-byte span ends well before the tail at 0x1E0 and is refused.
  EXPECT_FALSE(IsBitLockerBootSector(std::span<const uint8_t>(sector).first(100)));
}

}  // namespace
}  // namespace keldrin
