#include "fat/fast_fat_recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "base/status.h"
#include "core/extraction.h"
#include "core/file_category.h"
#include "core/scan_history_index.h"
#include "engines/engine_factory.h"
#include "tests/support/data_home_test.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FreshFolder;
using testing::OutputOf;
using testing::PatternBytes;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::TestScanContext;
using testing::WriteFileBytes;

bool HaveFatTools() {
  return testing::HaveTools({"mkfs.vfat", "mcopy", "mmd", "mdel", "mdeltree", "fls"});
}

using FatTest = testing::DataHomeTest;

// All records of the last scan, read back from its log by id.
std::vector<ScanRecord> AllRecords(CFastFatRecovery& engine) {
  std::vector<ScanRecord> out;
  ScanLogStore* store = engine.Store();
  for (uint32_t id = 1; store && id <= engine.GetRecordCount(); ++id) {
    ScanRecord r;
    if (store->ReadRecord(id, &r) != 0) break;
    out.push_back(r);
  }
  return out;
}

std::string PathOf(CFastFatRecovery& engine, const ScanRecord& r) {
  std::string folders;
  engine.GetFullPath(&r, folders);
  return folders + std::string(r.Name());
}

// fls writes a deleted short name's first character as "_" and keeps the stored case; the
// engine shows "!" and lower-cases short names.
std::string Normalise(std::string path) {
  bool start = true;
  for (char& c : path) {
    if (start && c == '!') c = '_';
    start = c == '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

std::set<std::string> DeletedFilesByFls(const std::string& dir, const std::string& image) {
  std::set<std::string> out;
  std::istringstream lines(OutputOf(dir, "fls -rd " + Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("r/r", 0) != 0) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    out.insert(Normalise(path));
  }
  return out;
}

std::vector<uint8_t> JfifHeader() {
  return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
          0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
}

// A volume with deletions of every kind. Returns the original bytes of each deleted file by
// the path fls gives it, normalised.
struct Volume {
  std::string image;
  std::map<std::string, std::vector<uint8_t>> deleted;  // intact deleted files
  std::string overwritten;                              // deleted photo whose clusters were reused
};

Volume BuildVolume(const std::string& dir, int fat_bits, bool make_image) {
  Volume v;
  v.image = dir + "/vol.img";
  fs::create_directories(dir + "/src");
  auto put = [&](const std::string& name, std::vector<uint8_t> bytes) {
    WriteFileBytes(dir + "/src/" + name, bytes);
    return bytes;
  };
  std::vector<uint8_t> jpeg = JfifHeader();
  auto jpeg_tail = PatternBytes(9000, 1);
  jpeg.insert(jpeg.end(), jpeg_tail.begin(), jpeg_tail.end());
  put("photo.jpg", jpeg);
  auto short_txt = put("SHORT.TXT", PatternBytes(700, 2));
  auto unicode = put("Ünïcödé naïve file.dat", PatternBytes(5000, 3));
  auto keep = put("keep.txt", PatternBytes(100, 4));
  auto deep = put("deep file in tree.bin", PatternBytes(30000, 5));
  auto x = put("X.BIN", PatternBytes(1500, 6));
  auto inner = put("inner long name.txt", PatternBytes(2600, 7));
  auto empty = put("empty.txt", {});
  put("filler.bin", PatternBytes(3000, 8));

  std::string img = Quote(v.image);
  std::ostringstream script;
  script << "truncate -s 40M " << img << " && mkfs.vfat -F " << fat_bits << " " << img
         << " && mcopy -i " << img << " src/photo.jpg ::/"
         << " && mmd -i " << img << " ::/later ::/tree ::/tree/a ::/tree/a/b ::/big ::/live"
         << " ::/live/sub"
         << " && mcopy -i " << img << " src/SHORT.TXT src/keep.txt src/empty.txt"
         << " 'src/Ünïcödé naïve file.dat' ::/"
         << " && mcopy -i " << img << " src/X.BIN 'src/inner long name.txt' ::/tree/"
         << " && mcopy -i " << img << " 'src/deep file in tree.bin' ::/tree/a/b/"
         << " && mcopy -i " << img << " src/keep.txt ::/live/sub/";
  if (make_image) {
    EXPECT_EQ(RunIn(dir, script.str()), 0);
  }
  // A folder with enough long names to span several clusters, deletions in the later ones.
  std::ostringstream big;
  for (int i = 0; i < 60; ++i) {
    std::string name = "long file name number " + std::to_string(i) + ".txt";
    auto bytes = put(name, PatternBytes(600 + i, 100 + i));
    big << " " << Quote("src/" + name);
    if (i == 3 || i == 30 || i == 55 || i == 59) v.deleted["big/" + name] = bytes;
  }
  if (make_image) {
    EXPECT_EQ(RunIn(dir, "mcopy -i " + img + big.str() + " ::/big/"), 0);
    EXPECT_EQ(RunIn(dir, "mdel -i " + img +
                             " '::/big/long file name number 3.txt'"
                             " '::/big/long file name number 30.txt'"
                             " '::/big/long file name number 55.txt'"
                             " '::/big/long file name number 59.txt'"
                             " ::/SHORT.TXT ::/photo.jpg ::/empty.txt '::/Ünïcödé naïve file.dat'"
                             " && mdeltree -i " +
                             img + " ::/tree"),
              0);
    // FAT32 volumes remember where the last allocation ended; forgetting it makes the next
    // file land in the freed clusters of photo.jpg, as FAT16 does anyway.
    if (fat_bits == 32) {
      EXPECT_EQ(RunIn(dir, "printf '\\377\\377\\377\\377' | dd of=" + img +
                               " bs=1 seek=1004 conv=notrunc"),
                0);
    }
    EXPECT_EQ(RunIn(dir, "mcopy -i " + img + " src/filler.bin ::/later/"), 0);
  }
  v.deleted["_hort.txt"] = short_txt;
  v.deleted["_mpty.txt"] = empty;
  v.deleted[Normalise("Ünïcödé naïve file.dat")] = unicode;
  v.deleted["_ree/_.bin"] = x;
  v.deleted["_ree/inner long name.txt"] = inner;
  v.deleted["_ree/_/_/deep file in tree.bin"] = deep;
  v.overwritten = "_hoto.jpg";
  (void)keep;
  return v;
}

// Building a volume runs mtools a dozen times; the test processes of one build share one copy
// per FAT width. The name carries a version: change it whenever BuildVolume changes.
Volume MakeVolume(const std::string& dir, int fat_bits) {
  const fs::path cache = fs::path(KELDRIN_BINARY_DIR) / "test_volumes" /
                         ("fast_fat_v1_fat" + std::to_string(fat_bits) + ".img");
  const bool cached = fs::exists(cache);
  Volume v = BuildVolume(dir, fat_bits, !cached);
  if (!cached && !::testing::Test::HasFailure()) {
    // Another test process may be writing the same copy: write aside, then rename over it.
    fs::create_directories(cache.parent_path());
    fs::path aside = cache;
    aside += "." + std::to_string(std::random_device{}());
    std::error_code ec;
    fs::copy_file(v.image, aside, ec);
    if (!ec) fs::rename(aside, cache, ec);
    if (ec) fs::remove(aside, ec);
  }
  if (cached) v.image = cache.string();
  return v;
}

class FatVolumeTest : public FatTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatVolumeTest, FindsWhatSleuthKitFindsAndRecoversItByteForByte) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
  Volume vol = MakeVolume(dir_, GetParam());
  CFastFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenImage(vol.image, 'F'), 0);
  EXPECT_EQ(engine.Geometry().fat32, GetParam() == 32);
  ASSERT_EQ(engine.Scan(nullptr), 0);

  std::set<std::string> ours;
  std::map<std::string, ScanRecord> by_path;
  std::set<std::string> folders;
  for (const ScanRecord& r : AllRecords(engine)) {
    EXPECT_EQ(+r.engine_kind, 1u);
    EXPECT_EQ(+r.drive_letter, 'F');
    std::string path = Normalise(PathOf(engine, r));
    if (r.IsFolder()) {
      folders.insert(path);
    } else {
      ours.insert(path);
      by_path[path] = r;
    }
  }
  EXPECT_EQ(ours, DeletedFilesByFls(dir_, vol.image));
  // Only folders above deleted files are written: "live" holds none.
  EXPECT_EQ(folders, (std::set<std::string>{"_ree", "_ree/_", "_ree/_/_", "big"}));

  // The reused clusters no longer start like a JPEG: the photo is logged but hidden.
  ASSERT_TRUE(by_path.count(vol.overwritten));
  EXPECT_EQ(+by_path[vol.overwritten].content_check_passed, 0u);
  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), 0);
  for (const auto& r : root) EXPECT_NE(Normalise(std::string(r.Name())), "_hoto.jpg");

  for (const auto& [path, bytes] : vol.deleted) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.count(path));
    EXPECT_EQ(+by_path[path].content_check_passed, 1u);
    std::string target = dir_ + "/out/" + std::to_string(by_path[path].record_id);
    ASSERT_EQ(engine.Recover(&by_path[path], target, 0), 0);
    EXPECT_EQ(ReadFileBytes(target), bytes);
  }

  // The deleted tree, recovered as one folder.
  const ScanRecord* tree = nullptr;
  for (const auto& r : root) {
    if (r.IsFolder() && Normalise(std::string(r.Name())) == "_ree") tree = &r;
  }
  ASSERT_NE(tree, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(engine.CountFiles(tree, 1, &count), 0);
  EXPECT_EQ(count, 3u);
  std::string dest = dir_ + "/tree_out";
  ASSERT_EQ(engine.Recover(tree, dest + "/tree", CountPathSeparators(dest)), 0);
  EXPECT_EQ(ReadFileBytes(dest + "/tree/inner long name.txt"),
            vol.deleted["_ree/inner long name.txt"]);
  EXPECT_EQ(ReadFileBytes(dest + "/tree/!.bin"), vol.deleted["_ree/_.bin"]);
  EXPECT_EQ(ReadFileBytes(dest + "/tree/!/!/deep file in tree.bin"),
            vol.deleted["_ree/_/_/deep file in tree.bin"]);
}

INSTANTIATE_TEST_SUITE_P(Fat16AndFat32, FatVolumeTest, ::testing::Values(16, 32));

// --- Damaged volumes: a real volume, patched in memory ------------------------------------

uint64_t FatEntryOffset(const FatGeometry& g, uint32_t cluster) {
  return uint64_t{g.reserved_sectors} * g.bytes_per_sector + uint64_t{cluster} * (g.fat32 ? 4 : 2);
}
uint64_t ClusterOffset(const FatGeometry& g, uint32_t cluster) {
  return (g.data_start + uint64_t{cluster - 2} * g.sectors_per_cluster) * g.bytes_per_sector;
}
void PutFatEntry(std::vector<uint8_t>& bytes, const FatGeometry& g, uint32_t cluster,
                 uint32_t value) {
  // Both copies, so that nothing can tell them apart.
  for (uint32_t copy = 0; copy < g.fat_count; ++copy) {
    uint64_t at =
        FatEntryOffset(g, cluster) + uint64_t{copy} * g.sectors_per_fat * g.bytes_per_sector;
    for (int i = 0; i < (g.fat32 ? 4 : 2); ++i)
      bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

class DamagedVolumeTest : public FatTest, public ::testing::WithParamInterface<int> {
 protected:
  // One clean volume per FAT width serves every case of the suite.
  static std::map<int, std::vector<uint8_t>>& Clean() {
    static std::map<int, std::vector<uint8_t>> volumes;
    return volumes;
  }
  static void TearDownTestSuite() { Clean().clear(); }

  void SetUp() override {
    FatTest::SetUp();
    if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
    auto& clean = Clean()[GetParam()];
    if (clean.empty()) clean = ReadFileBytes(MakeVolume(dir_, GetParam()).image);
    bytes_ = clean;
    auto engine = Open(bytes_);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    geometry_ = engine->Geometry();
    for (const ScanRecord& r : AllRecords(*engine)) {
      records_[Normalise(PathOf(*engine, r))] = r;
    }
    clean_count_ = records_.size();
  }
  // Each scan gets a data folder of its own, so that logs never meet.
  std::unique_ptr<CFastFatRecovery> Open(const std::vector<uint8_t>& bytes) {
    scans_.push_back(
        std::make_unique<TestScanContext>(dir_ + "/data" + std::to_string(scans_.size() + 1)));
    auto engine = std::make_unique<CFastFatRecovery>(scans_.back()->Context());
    EXPECT_EQ(engine->OpenSource(MemorySource(bytes), 0, bytes.size() / 512, 0), 0);
    return engine;
  }
  std::vector<uint8_t> bytes_;
  FatGeometry geometry_;
  std::map<std::string, ScanRecord> records_;
  std::size_t clean_count_ = 0;
  std::vector<std::unique_ptr<TestScanContext>> scans_;
};

TEST_P(DamagedVolumeTest, BrokenFileChainsEndWithinTheFileSize) {
  const ScanRecord file = records_.at(Normalise("Ünïcödé naïve file.dat"));
  const uint32_t c = file.start_unit;
  struct Case {
    const char* name;
    uint32_t first_link;   // FAT entry of the file's first cluster
    uint32_t second_link;  // and of its second
    int32_t status;
  };
  const uint32_t max_cluster = static_cast<uint32_t>(geometry_.cluster_count + 1);
  const Case cases[] = {
      {"two-cluster loop", c + 1, c, 0},
      {"loop onto itself", c, c, 0},
      {"link past the volume", max_cluster + 5, 0, kStatusBadArgument},
      {"link into the reserved clusters", 1, 0, kStatusBadArgument},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes = bytes_;
    PutFatEntry(bytes, geometry_, c, k.first_link);
    PutFatEntry(bytes, geometry_, c + 1, k.second_link);
    auto engine = Open(bytes);
    std::string target = dir_ + "/loop_out";
    EXPECT_EQ(engine->Recover(&file, target, 0), k.status);
    if (k.status == 0) {
      EXPECT_EQ(ReadFileBytes(target).size(), +file.size);
    }
  }
  // A damaged size on a looping chain: the copy stops once it has read as many clusters as
  // the volume holds, and as a failed copy leaves no file behind.
  std::vector<uint8_t> bytes = bytes_;
  PutFatEntry(bytes, geometry_, c, c);
  auto engine = Open(bytes);
  ScanRecord huge = file;
  huge.size = 0xFFFFFFFF;
  std::string target = dir_ + "/huge_out";
  EXPECT_EQ(engine->Recover(&huge, target, 0), kStatusBadArgument);
  EXPECT_FALSE(fs::exists(target));
}

TEST_P(DamagedVolumeTest, LoopingDirectoryChainsEnd) {
  const ScanRecord big = records_.at("big");
  // The live folder's last cluster links back to its first; on FAT32 the root's chain also
  // loops onto itself.
  uint32_t last = big.start_unit;
  {
    auto engine = Open(bytes_);
    for (uint32_t next = 0; engine->NextCluster(last, &next) == 0 && next != 0;) last = next;
  }
  ASSERT_NE(last, +big.start_unit);
  std::vector<uint8_t> bytes = bytes_;
  PutFatEntry(bytes, geometry_, last, big.start_unit);
  if (geometry_.fat32)
    PutFatEntry(bytes, geometry_, geometry_.root_cluster, geometry_.root_cluster);
  auto engine = Open(bytes);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_EQ(AllRecords(*engine).size(), clean_count_);
}

TEST_P(DamagedVolumeTest, ParentLinksThatLoopEnd) {
  // tree/a names tree/a/b as its parent and tree/a/b names tree/a.
  const ScanRecord a = records_.at("_ree/_");
  const ScanRecord b = records_.at("_ree/_/_");
  std::vector<uint8_t> bytes = bytes_;
  auto set_parent = [&](uint32_t folder, uint32_t parent) {
    uint64_t dotdot = ClusterOffset(geometry_, folder) + 32;
    bytes[dotdot + 26] = static_cast<uint8_t>(parent);
    bytes[dotdot + 27] = static_cast<uint8_t>(parent >> 8);
    bytes[dotdot + 20] = static_cast<uint8_t>(parent >> 16);
    bytes[dotdot + 21] = static_cast<uint8_t>(parent >> 24);
  };
  set_parent(a.start_unit, b.start_unit);
  set_parent(b.start_unit, a.start_unit);
  auto engine = Open(bytes);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_EQ(AllRecords(*engine).size(), clean_count_);
}

TEST_P(DamagedVolumeTest, SourceEndingBeforeTheFatWindowIsFull) {
  // Cut just after the root directory: the FAT window holds what is there, and lookups past
  // it read as free.
  uint64_t keep = ClusterOffset(geometry_, 2) + 64 * 1024;
  std::vector<uint8_t> bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(keep));
  auto engine = Open(bytes);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  std::set<std::string> names;
  for (const ScanRecord& r : AllRecords(*engine)) names.insert(Normalise(std::string(r.Name())));
  EXPECT_TRUE(names.count("_hort.txt"));
  uint32_t v = 1;
  EXPECT_EQ(engine->ReadFatEntry(static_cast<uint32_t>(geometry_.cluster_count), &v), 0);
  EXPECT_EQ(v, 0u);
  // A volume larger than what is left of the medium gives no free-space map to trust.
  EXPECT_NE(engine->BuildAllocationMap(), 0);
  uint64_t p = 0, length = 0;
  engine->NextUnallocatedRun(&p, &length);
  EXPECT_EQ(length, 0u);
}

TEST_P(DamagedVolumeTest, AllocationMapMatchesTheFat) {
  auto engine = Open(bytes_);
  ASSERT_EQ(engine->BuildAllocationMap(), 0);
  const FatGeometry& g = engine->Geometry();
  const uint64_t map_clusters = engine->AllocationMap().size() * 8;
  ASSERT_GT(map_clusters, 0u);
  // Walk every free run from the start; together they must be exactly the free FAT entries.
  std::vector<bool> in_run(map_clusters, false);
  uint64_t p = 0, length = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    ASSERT_EQ(engine->NextUnallocatedRun(&p, &length), 1);
    if (length == 0) break;
    ASSERT_EQ((p - g.data_start) % g.sectors_per_cluster, 0u);
    for (uint64_t s = 0; s < length; s += g.sectors_per_cluster) {
      in_run[(p - g.data_start + s) / g.sectors_per_cluster] = true;
    }
    p += length;
  }
  for (uint64_t i = 0; i < map_clusters; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(engine->ReadFatEntry(static_cast<uint32_t>(i + 2), &v), 0);
    ASSERT_EQ(in_run[i], v == 0) << "cluster " << i + 2;
  }
}

INSTANTIATE_TEST_SUITE_P(Fat16AndFat32, DamagedVolumeTest, ::testing::Values(16, 32));

TEST_F(FatTest, AbsurdBootSectors) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat missing";
  ASSERT_EQ(RunIn(dir_, "truncate -s 20M v.img && mkfs.vfat -F 16 v.img"), 0);
  const std::vector<uint8_t> clean = ReadFileBytes(dir_ + "/v.img");
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<uint8_t> bytes;
    bool opens;
    bool map_trusted = false;  // the size then comes from the medium, and the FAT fits it
  };
  const Case cases[] = {
      {"bytes per sector 0", 0x0B, {0, 0}, false},
      {"bytes per sector 513", 0x0B, {1, 2}, false},
      {"bytes per sector 64 KiB", 0x0B, {0, 0}, false},
      {"sectors per cluster 0", 0x0D, {0}, false},
      {"sectors per cluster 3", 0x0D, {3}, false},
      {"no FAT", 0x10, {0}, false},
      {"no reserved sectors", 0x0E, {0, 0}, false},
      {"sectors per FAT 0", 0x16, {0, 0}, false},
      {"sectors per FAT 65535", 0x16, {0xFF, 0xFF}, true},
      {"total sectors 2^32 - 1", 0x20, {0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"both totals 0", 0x13, {0, 0}, true, true},
      {"root entries 65535", 0x11, {0xFF, 0xFF}, true},
      {"FAT32 label, absurd root cluster", 0x52, {'F', 'A', 'T', '3', '2', ' ', ' ', ' '}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.at));
    if (std::string(c.name).find("FAT32") == 0) {
      bytes[0x24] = 0x20;  // sectors per FAT (32-bit)
      for (int i = 0; i < 4; ++i) bytes[0x2C + i] = 0xFF;
    }
    CFastFatRecovery engine(Context());
    int32_t open = engine.OpenSource(MemorySource(bytes), 0, bytes.size() / 512, 0);
    EXPECT_EQ(open == 0, c.opens);
    if (open != 0) {
      EXPECT_EQ(engine.Scan(nullptr), kStatusBadArgument);
      continue;
    }
    EXPECT_EQ(engine.Scan(nullptr), 0);
    // Every absurd value that still opens is one the free-space map cannot be built on: the
    // deep scan then reads the whole medium.
    EXPECT_EQ(engine.BuildAllocationMap() == 0, c.map_trusted);
    EXPECT_EQ(engine.MapProblem().empty(), c.map_trusted);
    EXPECT_LE(engine.AllocationMap().size(), bytes.size() / 512 / 8 + 1);
    uint64_t p = 0, n = 0;
    engine.NextUnallocatedRun(&p, &n);
    EXPECT_LE(p + n, bytes.size() / 512);
  }
}

TEST_F(FatTest, SmallFat16SizedFromItsShortTotal) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat missing";
  ASSERT_EQ(RunIn(dir_, "truncate -s 20M v.img && mkfs.vfat -F 16 v.img"), 0);
  std::vector<uint8_t> bytes = ReadFileBytes(dir_ + "/v.img");
  ASSERT_EQ(bytes[0x20] | bytes[0x21] | bytes[0x22] | bytes[0x23], 0);  // the 32-bit field
  CFastFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenSource(MemorySource(bytes), 0, bytes.size() / 512, 0), 0);
  ASSERT_EQ(engine.BuildAllocationMap(), 0);
  const FatGeometry& g = engine.Geometry();
  EXPECT_EQ(g.total_sectors, 40960u);
  EXPECT_EQ(engine.AllocationMap().size(), (40960 - g.data_start) / g.sectors_per_cluster / 8);
}

TEST(FastFatLogName, MinuteIsRightAlignedInTwoCharacters) {
  EXPECT_EQ(CFastFatRecovery::LogName(2048, 2026, 12, 6, 9, 5), "Fast_2048_20261269 5");
  EXPECT_EQ(CFastFatRecovery::LogName(0, 2027, 1, 31, 23, 59), "Fast_0_20271312359");
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

struct ScanCalls {
  std::vector<std::pair<int32_t, int32_t>> steps;  // step, seconds left
  int32_t cancel_at_step = -1;
  static int32_t Progress(void* user, int32_t step, int32_t scale, int32_t seconds_left,
                          uint64_t current, uint64_t total, uint64_t found, int32_t reserved) {
    auto* self = static_cast<ScanCalls*>(user);
    EXPECT_EQ(scale, 100);
    EXPECT_EQ(current + total + found + static_cast<uint64_t>(reserved), 0u);
    self->steps.emplace_back(step, seconds_left);
    return step == self->cancel_at_step ? CancelCode : 0;
  }
};

TEST_F(FatTest, ProgressAndCancel) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
  Volume vol = MakeVolume(dir_, 16);
  {
    CFastFatRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(vol.image, 0), 0);
    ScanCalls calls;
    engine.SetCallbacks(&ScanCalls::Progress, nullptr, &calls, 100);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    ASSERT_GE(calls.steps.size(), 3u);
    EXPECT_EQ(calls.steps.front(), std::make_pair(1, -1));
    EXPECT_EQ(calls.steps[calls.steps.size() - 2], std::make_pair(80, 10));
    EXPECT_EQ(calls.steps.back(), std::make_pair(100, 0));
  }
  // Stopped at the end of the walk: Scan passes the code up, and what was found stays
  // listable, folders included.
  CFastFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenImage(vol.image, 0), 0);
  ScanCalls calls;
  calls.cancel_at_step = 80;
  engine.SetCallbacks(&ScanCalls::Progress, nullptr, &calls, 100);
  EXPECT_EQ(engine.Scan(nullptr), CancelCode);
  EXPECT_EQ(calls.steps.back().first, 80);
  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), 0);
  std::set<std::string> names;
  for (const auto& r : root) names.insert(Normalise(std::string(r.Name())));
  EXPECT_TRUE(names.count("big"));
  EXPECT_TRUE(names.count("_hort.txt"));
  EXPECT_EQ(engine.ListChildren(nullptr, 3, root), kStatusBadArgument);
}

TEST_F(FatTest, Fat32DeletedEntryGetsItsClearedHighClusterBack) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat or mtools missing";
  std::vector<uint8_t> jpeg = JfifHeader();
  WriteFileBytes(dir_ + "/pic.jpg", jpeg);
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 40M v.img && mkfs.vfat -F 32 -s 1 v.img && "
                  "mcopy -i v.img pic.jpg ::/ && mdel -i v.img ::/pic.jpg"),
            0);
  std::vector<uint8_t> bytes = ReadFileBytes(dir_ + "/v.img");
  auto g = ParseFatBootSector(bytes.data(), bytes.size());
  ASSERT_TRUE(g && g->fat32 && g->cluster_count > 0x10005);
  // Point the deleted entry at cluster 5 with a cleared high half; the JPEG header lies at
  // 0x10005, cluster 5 holds something else.
  uint64_t root = ClusterOffset(*g, g->root_cluster);
  uint64_t entry = root;
  while (std::memcmp(&bytes[entry + 1], "IC     JPG", 10) != 0) {
    entry += 32;
    ASSERT_LT(entry, root + 512);
  }
  ASSERT_EQ(bytes[entry], 0xE5);
  bytes[entry + 20] = bytes[entry + 21] = 0;
  bytes[entry + 26] = 5;
  bytes[entry + 27] = 0;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(ClusterOffset(*g, 5)), 512, 0x11);
  std::copy(jpeg.begin(), jpeg.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(ClusterOffset(*g, 0x10005)));
  CFastFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenSource(MemorySource(bytes), 0, bytes.size() / 512, 0), 0);
  ASSERT_EQ(engine.Scan(nullptr), 0);
  std::vector<ScanRecord> root_list;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root_list), 0);
  ASSERT_EQ(root_list.size(), 1u);
  EXPECT_EQ(std::string(root_list[0].Name()), "!ic.jpg");
  EXPECT_EQ(+root_list[0].start_unit, 0x10005u);
  EXPECT_EQ(+root_list[0].content_check_passed, 1u);
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

TEST_F(FatTest, FactoryBuildsTheEngineForAFatImage) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
  Volume vol = MakeVolume(dir_, 32);
  std::unique_ptr<IFileRecoveryParse> engine =
      CreateEngineForImage(Context(), vol.image, 'E', false);
  auto* fat = dynamic_cast<CFastFatRecovery*>(engine.get());
  ASSERT_NE(fat, nullptr);
  EXPECT_TRUE(fat->IsOpen());
  EXPECT_EQ(fat->OpenImage(dir_ + "/missing.img", 0), 0);  // a second open changes nothing
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_GT(engine->GetRecordCount(), 0u);
}

TEST_F(FatTest, VolumeInsideADiskImage) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
  Volume vol = MakeVolume(dir_, 16);
  std::vector<uint8_t> volume = ReadFileBytes(vol.image);
  std::vector<uint8_t> disk(2048 * 512, 0);
  disk.insert(disk.end(), volume.begin(), volume.end());
  CFastFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenSource(MemorySource(disk), 2048, volume.size() / 512, 0), 0);
  ASSERT_EQ(engine.Scan(nullptr), 0);
  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), 0);
  const ScanRecord* short_txt = nullptr;
  for (const auto& r : root) {
    if (std::string(r.Name()) == "!hort.txt") short_txt = &r;
  }
  ASSERT_NE(short_txt, nullptr);
  EXPECT_EQ(+short_txt->partition_start, 2048u);
  EXPECT_GE(+short_txt->location, 2048u + short_txt->data_start - 32);  // in the root
  std::string target = dir_ + "/short.txt";
  ASSERT_EQ(engine.Recover(short_txt, target, 0), 0);
  EXPECT_EQ(ReadFileBytes(target), vol.deleted.at("_hort.txt"));
  // Free runs are measured from the partition's start and stay inside it.
  ASSERT_EQ(engine.BuildAllocationMap(), 0);
  uint64_t p = 0, n = 0;
  EXPECT_EQ(engine.NextUnallocatedRun(&p, &n), 1);
  EXPECT_GT(n, 0u);
  EXPECT_LE(p + n, volume.size() / 512);
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// Random damage to the boot sector, the FATs and the first directories of a real volume: every
// scan, listing and recovery must end, whatever the bytes say.
TEST_P(DamagedVolumeTest, RandomDamageNeverHangsOrCrashes) {
  const uint64_t metadata = ClusterOffset(geometry_, 2) + 64 * 1024;
  uint32_t x = 12345u + static_cast<uint32_t>(GetParam());
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = bytes_;
    for (int i = 0; i < 200; ++i) bytes[next() % metadata] = static_cast<uint8_t>(next());
    TestScanContext scan(dir_ + "/random" + std::to_string(round));
    CFastFatRecovery engine(scan.Context());
    if (engine.OpenSource(MemorySource(bytes), 0, bytes.size() / 512, 0) != 0) continue;
    engine.Scan(nullptr);
    engine.BuildAllocationMap();
    uint64_t p = 0, n = 0;
    engine.NextUnallocatedRun(&p, &n);
    std::vector<ScanRecord> root;
    engine.ListChildren(nullptr, 0, root);
    for (const ScanRecord& r : root) {
      engine.Recover(
          &r, dir_ + "/random_out/" + std::to_string(round) + "/" + SafePathElement(r.Name()),
          CountPathSeparators(dir_ + "/random_out/" + std::to_string(round)));
    }
  }
}

}  // namespace
}  // namespace keldrin
