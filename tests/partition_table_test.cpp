#include "storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::HaveTool;
using testing::MakeSparseFile;
using testing::ReadFileBytes;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFileBytes;

struct Expected {
  int32_t number;
  uint64_t first;
  uint64_t length;
  uint8_t type;
};

void ExpectEntries(const PartitionTable& t, const std::vector<Expected>& want) {
  ASSERT_EQ(t.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(t.entries[i].number, want[i].number);
    EXPECT_EQ(t.entries[i].first_sector, want[i].first);
    EXPECT_EQ(t.entries[i].length, want[i].length);
    EXPECT_EQ(t.entries[i].type_byte, want[i].type);
  }
}

PartitionTable ReadFile(const std::string& path) {
  SectorSource source;
  EXPECT_EQ(OpenImageSource(path, source), 0);
  return ReadPartitionTable(source);
}

TEST(PartitionTable, MbrWithLogicalPartitionsFromSfdisk) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing";
  TempDir dir;
  const std::string img = dir.File("mbr.img");
  MakeSparseFile(img, 64u << 20);
  ASSERT_TRUE(
      RunTool("printf 'label: dos\\n"
              "start=2048, size=20480, type=c\\n"
              "start=22528, size=20480, type=83\\n"
              "start=43008, type=5\\n"
              "start=45056, size=10240, type=7\\n"
              "start=57344, size=10240, type=b\\n' | sfdisk " +
              img));
  const PartitionTable t = ReadFile(img);
  EXPECT_EQ(t.kind, TableKind::kMbr);
  ExpectEntries(t, {{1, 2048, 20480, 0x0C},
                    {2, 22528, 20480, 0x83},
                    {5, 45056, 10240, 0x07},
                    {6, 57344, 10240, 0x0B}});
  ASSERT_EQ(t.containers.size(), 1u);
  EXPECT_EQ(t.containers[0].first_sector, 43008u);
  EXPECT_TRUE(t.problems.empty());
}

TEST(PartitionTable, GptFromSgdiskAndItsBackup) {
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
  TempDir dir;
  const std::string img = dir.File("gpt.img");
  MakeSparseFile(img, 64u << 20);
  ASSERT_TRUE(
      RunTool("sgdisk -n 1:2048:+10M -t 1:0700 -n 2:0:+10M -t 2:8300 -n 3:0:+1M -t 3:a504 " + img));
  const std::vector<Expected> want = {
      {1, 2048, 20480, 0x07}, {2, 22528, 20480, 0x83}, {3, 43008, 2048, 0xEE}};
  PartitionTable t = ReadFile(img);
  EXPECT_EQ(t.kind, TableKind::kGpt);
  ExpectEntries(t, want);

  // A wiped primary header: the backup at the last sector still has the table.
  WriteFileBytes(img, 512, std::vector<uint8_t>(512, 0));
  t = ReadFile(img);
  EXPECT_EQ(t.kind, TableKind::kGpt);
  ExpectEntries(t, want);
  EXPECT_FALSE(t.problems.empty());

  // Both headers gone: only the protective MBR is left, which lists nothing.
  WriteFileBytes(img, (64u << 20) - 512, std::vector<uint8_t>(512, 0));
  t = ReadFile(img);
  EXPECT_TRUE(t.entries.empty());
}

TEST(PartitionTable, GptEntriesPastTheEndAreCutOrDropped) {
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
  TempDir dir;
  const std::string img = dir.File("gpt.img");
  const uint64_t sectors = (64u << 20) / 512;
  MakeSparseFile(img, sectors * 512);
  ASSERT_TRUE(RunTool("sgdisk -n 1:2048:+10M -t 1:0700 -n 2:0:+10M -t 2:8300 " + img));
  // The same damage in both entry arrays, so neither checksum holds and no copy is clean.
  for (uint64_t array : {uint64_t{2}, sectors - 33}) {
    const uint64_t entry1 = array * 512, entry2 = array * 512 + 128;
    WriteFileBytes(img, entry1 + 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    WriteFileBytes(img, entry2 + 0x20, {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0});  // first > last
  }
  const PartitionTable t = ReadFile(img);
  EXPECT_EQ(t.kind, TableKind::kGpt);
  ExpectEntries(t, {{1, 2048, sectors - 2048, 0x07}});
  EXPECT_GE(t.problems.size(), 2u);
}

// A 1 MiB medium (2048 sectors) with a hand-made MBR.
class HostileMbr : public ::testing::Test {
 protected:
  HostileMbr() : bytes_(2048 * 512, 0) { Signature(0); }

  void Signature(uint64_t sector) {
    bytes_[sector * 512 + 0x1FE] = 0x55;
    bytes_[sector * 512 + 0x1FF] = 0xAA;
  }
  void Entry(uint64_t sector, int slot, uint8_t type, uint32_t first, uint32_t count,
             uint8_t status = 0) {
    uint8_t* e = &bytes_[sector * 512 + 0x1BE + static_cast<std::size_t>(slot) * 16];
    e[0] = status;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<uint8_t>(first >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
  }
  PartitionTable Read() {
    SectorSource source = MemorySource(bytes_);
    return ReadPartitionTable(source);
  }

  std::vector<uint8_t> bytes_;
};

TEST_F(HostileMbr, OverlapsAndEntriesPastTheEndAreListedAsFarAsSane) {
  Entry(0, 0, 0x0C, 100, 200);
  Entry(0, 1, 0x07, 250, 100);   // overlaps the first
  Entry(0, 2, 0x83, 5000, 10);   // starts past the end
  Entry(0, 3, 0x0B, 1900, 500);  // runs past the end
  const PartitionTable t = Read();
  EXPECT_EQ(t.kind, TableKind::kMbr);
  ExpectEntries(t, {{1, 100, 200, 0x0C}, {4, 1900, 148, 0x0B}});
  EXPECT_EQ(t.problems.size(), 3u);
}

TEST_F(HostileMbr, ExtendedChainsThatLoopOrLeaveTheContainerStop) {
  Entry(0, 0, 0x0F, 1000, 1000);
  // EBR 1000: logical at 1010, next EBR at 1000 + 100.
  Signature(1000);
  Entry(1000, 0, 0x07, 10, 20);
  Entry(1000, 1, 0x05, 100, 50);
  // EBR 1100: logical running past the container's end, then a link back to itself.
  Signature(1100);
  Entry(1100, 0, 0x0B, 10, 5000);
  Entry(1100, 1, 0x05, 100, 50);
  PartitionTable t = Read();
  ExpectEntries(t, {{5, 1010, 20, 0x07}, {6, 1110, 890, 0x0B}});
  ASSERT_FALSE(t.problems.empty());
  EXPECT_NE(t.problems.back().find("loops"), std::string::npos);

  // A link out of the container ends the chain too.
  Entry(1100, 1, 0x05, 5000, 50);
  t = Read();
  EXPECT_EQ(t.entries.size(), 2u);
  EXPECT_NE(t.problems.back().find("outside"), std::string::npos);
}

TEST_F(HostileMbr, BootCodeAndVolumesAreNoTable) {
  Entry(0, 0, 0x0C, 100, 200, /*status=*/0x12);
  EXPECT_EQ(Read().kind, TableKind::kNone);
  Entry(0, 0, 0, 0, 0);
  EXPECT_EQ(Read().kind, TableKind::kNone);  // signature but no entry

  if (!HaveTool("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat missing";
  TempDir dir;
  const std::string img = dir.File("fat.img");
  MakeSparseFile(img, 8u << 20);
  ASSERT_TRUE(RunTool("mkfs.vfat " + img));
  EXPECT_EQ(ReadFile(img).kind, TableKind::kNone);
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// Random tables on a small medium: whatever the entries and chains say, what comes out lies on
// the medium and never overlaps (and, under the sanitizers, nothing is read out of bounds).
TEST(PartitionTable, RandomTablesStayOnTheMedium) {
  constexpr uint64_t kSectors = 256;
  std::mt19937 rng(20261212);
  const uint8_t types[] = {0x00, 0x05, 0x0F, 0x85, 0x07, 0x0C, 0x83, 0xEE};
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes(kSectors * 512);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // Every sector a plausible table: signature, status bytes, types from the interesting set,
    // and starts that mostly land on the medium.
    for (uint64_t s = 0; s < kSectors; ++s) {
      uint8_t* sector = &bytes[s * 512];
      sector[0x1FE] = 0x55, sector[0x1FF] = 0xAA;
      sector[0x0B] = 0x01;  // no plausible boot sector
      for (int i = 0; i < 4; ++i) {
        uint8_t* e = sector + 0x1BE + i * 16;
        e[0] = rng() % 2 ? 0x80 : 0x00;
        e[4] = types[rng() % std::size(types)];
        const uint32_t first = static_cast<uint32_t>(rng() % (kSectors + 16));
        const uint32_t count = static_cast<uint32_t>(rng() % 4 ? rng() % kSectors : rng());
        std::memcpy(e + 8, &first, 4);
        std::memcpy(e + 12, &count, 4);
      }
    }
    SectorSource source = MemorySource(bytes);
    const PartitionTable t = ReadPartitionTable(source);
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      const auto& a = t.entries[i];
      ASSERT_GT(a.length, 0u);
      ASSERT_LT(a.first_sector, kSectors);
      ASSERT_LE(a.length, kSectors - a.first_sector);
      for (std::size_t j = 0; j < i; ++j) {
        const auto& b = t.entries[j];
        ASSERT_TRUE(a.first_sector >= b.first_sector + b.length ||
                    b.first_sector >= a.first_sector + a.length);
      }
    }
  }
}

}  // namespace
}  // namespace keldrin
