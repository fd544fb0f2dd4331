#include "ntfs/ntfs_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace keldrin::ntfs {
namespace {

void Put16(std::vector<uint8_t>& b, std::size_t off, uint16_t v) {
  b[off] = v & 0xFF;
  b[off + 1] = v >> 8;
}
void Put32(std::vector<uint8_t>& b, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}
void Put64(std::vector<uint8_t>& b, std::size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}

std::vector<uint8_t> Boot(uint16_t bps, uint8_t spc, uint8_t clusters_per_record) {
  std::vector<uint8_t> b(512);
  std::memcpy(&b[3], "NTFS    ", 8);
  Put16(b, 0x0B, bps);
  b[0x0D] = spc;
  Put64(b, 0x30, 4);
  b[0x40] = clusters_per_record;
  return b;
}

TEST(NtfsBootSector, Geometry) {
  struct Case {
    uint16_t bps;
    uint8_t spc;
    uint8_t cpr;
    bool valid;
    uint32_t sector, cluster_sectors, record;
  } cases[] = {
      {512, 8, 0xF6, true, 512, 8, 1024},       // the usual 4 KiB clusters, 1 KiB records
      {0, 8, 0xF6, true, 512, 8, 1024},         // sector size 0 means 512
      {512, 0x80, 0xF6, true, 512, 128, 1024},  // 64 KiB clusters
      {512, 0xF8, 0xF6, true, 512, 256, 1024},  // 128 KiB clusters, power-of-two encoding
      {512, 0xF7, 0xF6, true, 512, 512, 1024},  // 256 KiB clusters
      {512, 8, 0xF4, true, 512, 8, 4096},       // 4 KiB records on 512-byte sectors
      {4096, 1, 0xF4, true, 4096, 1, 4096},     // 4 KiB sectors
      {4096, 1, 0, true, 4096, 1, 4096},        // no record size: one sector
      {512, 8, 0, true, 512, 8, 1024},          // no record size: 1 KiB
      {512, 8, 0x7F, true, 512, 8, 1024},       // nonsense record size: 1 KiB
      {512, 0, 0xF6, false, 0, 0, 0},           // no cluster size
      {512, 3, 0xF6, false, 0, 0, 0},           // not a power of two
      {513, 8, 0xF6, false, 0, 0, 0},           // sector size not a power of two
      {512, 0x81, 0xF6, false, 0, 0, 0},        // 2^127 sectors
      {4096, 0xF4, 0xF6, false, 0, 0, 0},       // clusters of 16 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bps << " " << int(c.spc) << " " << int(c.cpr));
    auto v = ParseBootSector(Boot(c.bps, c.spc, c.cpr));
    ASSERT_EQ(v.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(v->bytes_per_sector, c.sector);
    EXPECT_EQ(v->sectors_per_cluster, c.cluster_sectors);
    EXPECT_EQ(v->record_size, c.record);
    EXPECT_EQ(v->sectors_per_record, c.record / c.sector);
    EXPECT_EQ(v->mft_cluster, 4u);
  }
  EXPECT_FALSE(ParseBootSector(std::vector<uint8_t>(40)).has_value());
}

// A 1 KiB record with two 512-byte strides, an update-sequence array at 0x30 and a first
// attribute at 0x38.
std::vector<uint8_t> Record() {
  std::vector<uint8_t> r(1024);
  std::memcpy(r.data(), "FILE", 4);
  Put16(r, 0x04, 0x30);
  Put16(r, 0x06, 3);
  Put16(r, 0x14, 0x38);
  Put32(r, 0x18, 1024);
  Put16(r, 0x30, 0x0007);  // sequence number
  Put16(r, 0x32, 0x1111);  // saved words
  Put16(r, 0x34, 0x2222);
  Put16(r, 510, 0x0007);
  Put16(r, 1022, 0x0007);
  Put32(r, 0x38, kAttrEnd);
  return r;
}

TEST(NtfsFixup, RestoresWordsAndFindsTornWrites) {
  auto r = Record();
  EXPECT_EQ(ApplyFixup(r), Fixup::kApplied);
  EXPECT_EQ(r[510] | r[511] << 8, 0x1111);
  EXPECT_EQ(r[1022] | r[1023] << 8, 0x2222);

  auto torn = Record();
  Put16(torn, 1022, 0x0006);  // the second sector is from an older write
  EXPECT_EQ(ApplyFixup(torn), Fixup::kTorn);

  auto bad = Record();
  Put16(bad, 0x04, 0x3FE);  // array past the first stride
  EXPECT_EQ(ApplyFixup(bad), Fixup::kInvalid);
  bad = Record();
  Put16(bad, 0x06, 0);
  EXPECT_EQ(ApplyFixup(bad), Fixup::kInvalid);
  bad = Record();
  Put16(bad, 0x06, 4);  // three strides do not divide 1 KiB
  EXPECT_EQ(ApplyFixup(bad), Fixup::kInvalid);
  bad = Record();
  bad[0] = 'B';
  EXPECT_EQ(ApplyFixup(bad), Fixup::kInvalid);
}

// Places a non-resident data attribute of `length` bytes at 0x38 with the given run bytes.
std::vector<uint8_t> RecordWithRuns(const std::vector<uint8_t>& runs, uint32_t length) {
  auto r = Record();
  ApplyFixup(r);
  Put32(r, 0x38, kAttrData);
  Put32(r, 0x3C, length);
  r[0x40] = 1;
  Put16(r, 0x38 + 0x20, 0x40);
  std::memcpy(&r[0x38 + 0x40], runs.data(), std::min<std::size_t>(runs.size(), length - 0x40));
  Put32(r, 0x38 + length, kAttrEnd);
  return r;
}

std::vector<DataRun> Decode(const std::vector<uint8_t>& record, uint64_t limit = 0,
                            RunListEnd* end = nullptr) {
  std::vector<DataRun> runs;
  auto a = FindAttribute(record, kAttrData, true);
  EXPECT_TRUE(a.has_value());
  if (!a) return runs;
  RunListEnd e = DecodeRunList(*a, limit, runs);
  if (end) *end = e;
  return runs;
}

TEST(NtfsRunList, DecodesRelativeSparseAndNegativeRuns) {
  // 16 clusters at 0x1000; 4 sparse clusters; 8 clusters 0x800 back (at 0x800).
  std::vector<uint8_t> runs = {0x21, 0x10, 0x00, 0x10, 0x01, 0x04, 0x21, 0x08, 0x00, 0xF8, 0x00};
  RunListEnd end;
  auto got = Decode(RecordWithRuns(runs, 0x58), 0, &end);
  EXPECT_EQ(end, RunListEnd::kComplete);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].lcn, 0x1000u);
  EXPECT_EQ(got[0].length, 16u);
  EXPECT_TRUE(got[1].sparse);
  EXPECT_EQ(got[1].length, 4u);
  EXPECT_FALSE(got[2].sparse);
  EXPECT_EQ(got[2].lcn, 0x800u);
  EXPECT_EQ(TotalClusters(got), 28u);
}

TEST(NtfsRunList, StopsAtBadFields) {
  struct Case {
    std::vector<uint8_t> runs;
    std::size_t count;
    RunListEnd end;
  } cases[] = {
      {{0x00}, 0, RunListEnd::kComplete},                                 // empty list
      {{0x11, 0x04, 0x10, 0x91, 0x01, 0x00}, 1, RunListEnd::kCut},        // offset nibble 9
      {{0x11, 0x04, 0x10, 0x10, 0x04, 0x00}, 1, RunListEnd::kCut},        // length nibble 0
      {{0x11, 0x00, 0x10, 0x00}, 0, RunListEnd::kCut},                    // run of 0 clusters
      {{0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x00}, 1, RunListEnd::kCut},  // start below 0
      {{0x41, 0x04, 0xF0, 0xFF, 0xFF, 0x7F, 0x00}, 0, RunListEnd::kCut},  // past the volume
      {{0x11, 0x04, 0x10, 0x44, 0x01}, 1, RunListEnd::kCut},              // runs past the attribute
      {{0x03, 0x00, 0x00, 0x02, 0x00}, 0, RunListEnd::kCut},  // sparse, longer than the volume
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first byte " << int(c.runs[0]) << " count " << c.count);
    RunListEnd end;
    auto got = Decode(RecordWithRuns(c.runs, 0x48), 0x10000, &end);
    EXPECT_EQ(got.size(), c.count);
    EXPECT_EQ(end, c.end);
  }
}

TEST(NtfsRunList, LongAttributeKeepsEveryRun) {
  // 200 one-cluster runs two clusters apart: a 640-byte attribute, longer than a sector.
  std::vector<uint8_t> runs;
  runs.insert(runs.end(), {0x21, 0x01, 0x00, 0x01});  // first run at 0x100
  for (int i = 1; i < 200; ++i) runs.insert(runs.end(), {0x11, 0x01, 0x02});
  runs.push_back(0);
  uint32_t length = static_cast<uint32_t>((0x40 + runs.size() + 7) & ~7u);
  ASSERT_GT(length, 512u);
  auto got = Decode(RecordWithRuns(runs, length));
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.back().lcn, 0x100u + 2 * 199);
}

TEST(NtfsAttributes, HostileHeadersEndTheWalk) {
  auto bad_first = Record();
  ApplyFixup(bad_first);
  Put16(bad_first, 0x14, 0x3FF);  // no room for an attribute header
  EXPECT_FALSE(AttributeWalker(bad_first).Next().has_value());
  Put16(bad_first, 0x14, 0x500);  // past the record
  EXPECT_FALSE(ReadRecordHeader(bad_first).has_value());
  EXPECT_FALSE(AttributeWalker(bad_first).Next().has_value());

  auto zero_length = RecordWithRuns({0x00}, 0x48);
  Put32(zero_length, 0x3C, 0);
  EXPECT_FALSE(FindAttribute(zero_length, kAttrData, false).has_value());

  auto past_end = RecordWithRuns({0x00}, 0x48);
  Put32(past_end, 0x3C, 0x10000);
  EXPECT_FALSE(FindAttribute(past_end, kAttrData, false).has_value());

  auto short_non_resident = RecordWithRuns({0x00}, 0x48);
  Put32(short_non_resident, 0x3C, 0x20);  // too short for a non-resident header
  EXPECT_FALSE(FindAttribute(short_non_resident, kAttrData, false).has_value());

  // A resident value that claims more bytes than its attribute holds.
  auto resident = Record();
  ApplyFixup(resident);
  Put32(resident, 0x38, kAttrFileName);
  Put32(resident, 0x3C, 0x68);
  Put32(resident, 0x38 + 0x10, 0x200);
  Put16(resident, 0x38 + 0x14, 0x18);
  Put32(resident, 0x38 + 0x68, kAttrEnd);
  auto a = FindAttribute(resident, kAttrFileName, false);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(ResidentValue(*a).has_value());
  EXPECT_FALSE(ReadFileName(*a).has_value());
}

TEST(NtfsAttributes, FileNameAndAttributeList) {
  auto r = Record();
  ApplyFixup(r);
  const char16_t name[] = u"Ab.txt";
  Put32(r, 0x38, kAttrFileName);
  Put32(r, 0x3C, 0x68);
  Put32(r, 0x38 + 0x10, 0x42 + 12);
  Put16(r, 0x38 + 0x14, 0x18);
  std::size_t v = 0x38 + 0x18;
  Put64(r, v, 0x0005000000000123ull);
  Put64(r, v + 0x08, 111);
  Put64(r, v + 0x10, 222);
  Put64(r, v + 0x20, 333);
  Put64(r, v + 0x30, 4444);
  r[v + 0x40] = 6;
  r[v + 0x41] = kNameSpaceWin32;
  for (int i = 0; i < 6; ++i) Put16(r, v + 0x42 + 2 * i, name[i]);
  Put32(r, 0x38 + 0x68, kAttrEnd);
  auto fn = ReadFileName(*FindAttribute(r, kAttrFileName, false));
  ASSERT_TRUE(fn.has_value());
  EXPECT_EQ(fn->parent, 0x123u);
  EXPECT_EQ(fn->created, 111u);
  EXPECT_EQ(fn->modified, 222u);
  EXPECT_EQ(fn->accessed, 333u);
  EXPECT_EQ(fn->real_size, 4444u);
  EXPECT_EQ(fn->name, u"Ab.txt");

  // Two entries, then one whose length runs past the list.
  std::vector<uint8_t> list(0x20 * 2 + 0x10);
  Put32(list, 0x00, kAttrData);
  Put16(list, 0x04, 0x20);
  Put64(list, 0x10, 0x0001000000000040ull);
  Put32(list, 0x20, kAttrData);
  Put16(list, 0x24, 0x20);
  Put64(list, 0x28, 77);
  Put64(list, 0x30, 0x41);
  auto entries = ParseAttributeList(list);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record_number, 0x40u);
  EXPECT_EQ(entries[1].start_vcn, 77u);
  EXPECT_EQ(entries[1].record_number, 0x41u);
}

}  // namespace
}  // namespace keldrin::ntfs
