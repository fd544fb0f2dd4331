#include "ntfs/professional_ntfs_recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/ntfs_images.h"
#include "tests/support/scan_context_for_tests.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FeedNtfsRecords;
using testing::HaveNtfsTools;
using testing::ReadFileBytes;
using testing::ReadText;
using testing::RecordFeedCounts;
using testing::RunTool;
using testing::TempDir;

struct OldEntry {
  std::string path;
  bool directory = false;
};

// Every named entry of `fls -rp` on the volume before the reformat, by record number; the
// volume's own metadata files and named streams are left out.
std::map<uint32_t, OldEntry> ListOldVolume(const fs::path& image, const fs::path& work) {
  fs::path out = work / "fls.txt";
  RunTool("fls -rp '" + image.string() + "' >'" + out.string() + "'");
  std::map<uint32_t, OldEntry> entries;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || line.find("$OrphanFiles") != std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    std::string leaf = fs::path(path).filename().string();
    if (leaf.starts_with("$") || path.find(':') != std::string::npos) continue;
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    std::size_t number_at = line.find_first_of("0123456789", 3);
    uint32_t number = static_cast<uint32_t>(std::stoul(line.substr(number_at)));
    entries[number] = {path, line[0] == 'd' || line[2] == 'd'};
  }
  return entries;
}

struct Found {
  ScanRecord record;
  std::string path;
};

void WalkTree(CProfessionalNtfsRecovery& engine, const ScanRecord* folder, uint32_t level,
              const std::string& prefix, std::map<uint32_t, Found>& files,
              std::map<uint32_t, Found>& folders) {
  std::vector<ScanRecord> children;
  ASSERT_EQ(engine.ListChildren(folder, level, children), 0);
  for (const auto& child : children) {
    std::string path = prefix + std::string(child.Name());
    const uint32_t number = child.start_unit;  // packed field: copy before binding
    if (child.IsFolder()) {
      folders[number] = {child, path};
      if (level < 64) WalkTree(engine, &child, level + 1, path + "/", files, folders);
    } else {
      EXPECT_EQ(files.count(number), 0u) << path;
      files[number] = {child, path};
    }
  }
}

// A volume filled with files in folders, then quick-formatted with another cluster size.
struct Reformatted {
  TempDir dir;
  fs::path before, after, hybrid;
  bool made = false;
  std::string log;
  std::map<uint32_t, OldEntry> old_entries;
  std::map<uint32_t, uint64_t> old_sector;  // record number -> sector on the old volume
  std::set<uint32_t> survivors;             // records the reformat left as they were
};

// Builds the volumes and the oracle. The hybrid image is the reformatted one with the old MFT
// put back: what TSK reads from it is exactly what a perfect recovery of each surviving record
// gives, since file data is taken from the reformatted medium.
void MakeReformatted(Reformatted& r, int old_cluster, int new_cluster) {
  std::string script =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/make_reformatted_ntfs.sh";
  fs::path log = r.dir.path() / "make.log";
  r.made = RunTool(script + " '" + r.dir.path().string() + "' 32 " + std::to_string(old_cluster) +
                   " " + std::to_string(new_cluster) + " >'" + log.string() + "' 2>&1");
  r.log = ReadText(log);
  if (!r.made) return;
  r.before = r.dir.path() / "before.img";
  r.after = r.dir.path() / "after.img";
  r.hybrid = r.dir.path() / "hybrid.img";
  r.old_entries = ListOldVolume(r.before, r.dir.path());
  CFastNtfsRecovery old_volume(testing::ScratchScanContext());
  ASSERT_EQ(old_volume.OpenImage(r.before.string(), 0), 0);
  fs::copy_file(r.after, r.hybrid);
  testing::WriteFileBytes(r.hybrid.string(), 0, ReadFileBytes(r.before.string(), 0, 512));
  uint64_t records =
      ntfs::TotalClusters(old_volume.MftRuns()) * old_volume.Geometry().sectors_per_cluster / 2;
  for (uint32_t n = 0; n < records; ++n) {
    uint64_t at = old_volume.RecordSector(n) * 512;
    auto old_bytes = ReadFileBytes(r.before.string(), at, 1024);
    testing::WriteFileBytes(r.hybrid.string(), at, old_bytes);
    r.old_sector[n] = at / 512;
    if (old_bytes == ReadFileBytes(r.after.string(), at, 1024)) r.survivors.insert(n);
  }
}

struct ClusterChange {
  const char* name;
  int old_cluster;
  int new_cluster;
};

void PrintTo(const ClusterChange& change, std::ostream* os) { *os << change.name; }

class ReformattedNtfs : public ::testing::TestWithParam<ClusterChange> {
 protected:
  static void TearDownTestSuite() {
    for (auto& [name, volume] : volumes_) delete volume;
    volumes_.clear();
  }
  void SetUp() override {
    if (!HaveNtfsTools()) GTEST_SKIP() << "mkntfs, ntfs-3g (FUSE, root) or TSK missing";
    Reformatted*& volume = volumes_[GetParam().name];
    if (!volume) {
      volume = new Reformatted;
      MakeReformatted(*volume, GetParam().old_cluster, GetParam().new_cluster);
    }
    volume_ = volume;
    ASSERT_TRUE(volume_->made) << volume_->log;
    logs_ = volume_->dir.path() / ("logs_" + std::to_string(++runs_));
    fs::create_directories(logs_);
  }
  // Opens the reformatted image (or a patched copy) and feeds it as the deep scan does.
  void Feed(CProfessionalNtfsRecovery& engine, RecordFeedCounts* counts = nullptr,
            const fs::path& image = {}) {
    std::string path = image.empty() ? volume_->after.string() : image.string();
    ASSERT_EQ(engine.OpenImage(path, 'F'), 0);
    ASSERT_EQ(engine.BeginDeepScanIn(logs_.string() + "/", nullptr), 0);
    SectorSource source;
    ASSERT_EQ(OpenImageSource(path, source), 0);
    ASSERT_EQ(FeedNtfsRecords(source, 0, source.TotalSectors(), engine, counts), 0);
  }

  static inline std::map<std::string, Reformatted*> volumes_;
  static inline int runs_ = 0;
  Reformatted* volume_ = nullptr;
  fs::path logs_;
};

// True when the entry and every folder above it kept their records through the reformat.
bool ChainSurvived(const Reformatted& r, const std::string& path) {
  std::string prefix;
  for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
    bool found = false;
    for (const auto& [n, e] : r.old_entries) {
      if (e.directory && e.path == p.string()) {
        if (!r.survivors.count(n)) return false;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

TEST_P(ReformattedNtfs, OldFilesComeBackWithNamesFoldersAndData) {
  CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
  RecordFeedCounts counts;
  Feed(engine, &counts);
  std::map<uint32_t, Found> files, folders;
  WalkTree(engine, nullptr, 0, "", files, folders);
  EXPECT_GT(counts.directories, 0u);

  fs::path out = logs_ / "recovered";
  std::size_t expected = 0, same_as_before = 0, placed = 0, compared = 0;
  for (const auto& [number, entry] : volume_->old_entries) {
    if (entry.directory || !volume_->survivors.count(number)) continue;
    ++expected;
    auto hit = files.find(number);
    ASSERT_NE(hit, files.end()) << "not found: " << entry.path;
    const Found& f = hit->second;
    EXPECT_EQ(std::string(f.record.Name()), fs::path(entry.path).filename().string());
    EXPECT_EQ(+f.record.engine_kind, 2u);
    EXPECT_EQ(+f.record.partition_start, 0u);
    EXPECT_EQ(+f.record.location, volume_->old_sector.at(number)) << entry.path;
    if (ChainSurvived(*volume_, entry.path)) {
      EXPECT_EQ(f.path, entry.path);
      ++placed;
    }
    // TSK is slow to start: the data of a sample of the many small files, and of all others.
    bool small = entry.path.starts_with("docs/") || entry.path.starts_with("late/");
    // Every file of a special shape is compared: attrlist.bin keeps its name in an extension
    // record, sparse.bin has a hole, the frag_ files are fragmented.
    static const std::set<std::string> shapes = {"attrlist.bin", "sparse.bin", "big.bin",
                                                 "frag_a.bin", "frag_b.bin"};
    if (number % (small ? 12 : 3) != 0 && !shapes.count(entry.path)) continue;
    ++compared;
    fs::path target = out / std::to_string(number);
    ASSERT_EQ(engine.Recover(&f.record, target.string(), 0), 0) << entry.path;
    std::string got = ReadText(target);
    fs::path oracle = logs_ / "icat.bin";
    RunTool("icat '" + volume_->hybrid.string() + "' " + std::to_string(number) + " >'" +
            oracle.string() + "'");
    EXPECT_TRUE(got == ReadText(oracle)) << "differs from the data left on disk: " << entry.path;
    RunTool("icat '" + volume_->before.string() + "' " + std::to_string(number) + " >'" +
            oracle.string() + "'");
    if (got == ReadText(oracle)) ++same_as_before;
  }
  // The old MFT was larger than the new one: most of its records are still there.
  EXPECT_GT(expected, 200u);
  EXPECT_GT(placed, expected * 9 / 10);
  // The new volume's metadata overwrote little of the old files' data.
  EXPECT_GT(same_as_before, compared * 9 / 10);
  RecordProperty("surviving_files", std::to_string(expected));
  RecordProperty("data_compared", std::to_string(compared));
  RecordProperty("placed_in_their_folders", std::to_string(placed));
  RecordProperty("identical_to_before_the_reformat", std::to_string(same_as_before));
  // The last old file with clusters of its own set the estimate: the old cluster size.
  EXPECT_EQ(engine.ClusterEstimate(), static_cast<uint32_t>(GetParam().old_cluster / 512));
  // The new volume's MFT comes from its boot sector; the old one's own record 0 is met during
  // the pass only when the new MFT was put elsewhere.
  const auto& map = engine.MftMap();
  ASSERT_TRUE(map.count(32));
  EXPECT_EQ(map.at(32).sectors_per_cluster, static_cast<uint32_t>(GetParam().new_cluster / 512));
  uint64_t old_mft = volume_->old_sector.at(0);
  if (old_mft != 32) {
    ASSERT_TRUE(map.count(old_mft));
    EXPECT_EQ(map.at(old_mft).sectors_per_cluster,
              static_cast<uint32_t>(GetParam().old_cluster / 512));
  }
}

uint32_t OldNumber(const Reformatted& r, const std::string& path) {
  for (const auto& [n, e] : r.old_entries) {
    if (e.path == path) return n;
  }
  return 0;
}

const Found* FindPath(const std::map<uint32_t, Found>& files, const std::string& path) {
  for (const auto& [n, f] : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Folder records that are gone, no longer folders, or that point at each other in a loop: the
// chains end, and files keep a way back from the root where one is left.
TEST_P(ReformattedNtfs, BrokenFolderChainsEndInLostFolders) {
  fs::path image = logs_ / "patched.img";
  fs::copy_file(volume_->after, image);
  auto at = [&](const std::string& path) {
    uint32_t n = OldNumber(*volume_, path);
    EXPECT_NE(n, 0u) << path;
    return volume_->old_sector.at(n) * 512;
  };
  const uint32_t year = OldNumber(*volume_, "photos/2019");
  const uint32_t docs = OldNumber(*volume_, "docs");
  // photos/2019 is wiped out; docs is no longer a directory; deep/a and deep/a/b name each
  // other as parents.
  testing::WriteFileBytes(image.string(), at("photos/2019"), std::vector<uint8_t>(1024, 0));
  auto docs_record = ReadFileBytes(image.string(), at("docs"), 1024);
  docs_record[0x16] &= ~0x02;
  testing::WriteFileBytes(image.string(), at("docs"), docs_record);
  auto a = ReadFileBytes(image.string(), at("deep/a"), 1024);
  ASSERT_EQ(ntfs::ApplyFixup(a), ntfs::Fixup::kApplied);
  auto name = ntfs::FindAttribute(a, ntfs::kAttrFileName, false);
  ASSERT_TRUE(name.has_value());
  uint32_t b_number = OldNumber(*volume_, "deep/a/b");
  std::vector<uint8_t> parent(4);
  for (int i = 0; i < 4; ++i) parent[i] = static_cast<uint8_t>(b_number >> (8 * i));
  uint32_t value = LoadLe16(a.data() + name->offset + 0x14);
  testing::WriteFileBytes(image.string(), at("deep/a") + name->offset + value, parent);

  CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
  Feed(engine, nullptr, image);
  std::map<uint32_t, Found> files, folders;
  WalkTree(engine, nullptr, 0, "", files, folders);
  std::string lost_year = "LostFolder" + std::to_string(year);
  std::string lost_docs = "LostFolder" + std::to_string(docs);
  EXPECT_NE(FindPath(files, lost_year + "/summer/img_7.jpg"), nullptr);
  EXPECT_NE(FindPath(files, lost_docs + "/note20.txt"), nullptr);
  EXPECT_NE(FindPath(files, "music/track3.bin"), nullptr);
  // The looped files are still listed, though no folder of the loop hangs below the root.
  std::vector<ScanRecord> dat;
  ASSERT_EQ(engine.SearchByType(".dat", dat), 1);
  std::set<std::string> leaves;
  for (const auto& r : dat) leaves.insert(std::string(r.Name()));
  EXPECT_TRUE(leaves.count("leaf3.dat"));
}

// A torn record is listed but flagged, and its data is refused rather than copied wrong.
// Records whose structure leads outside them are refused.
TEST_P(ReformattedNtfs, TornAndHostileRecords) {
  fs::path image = logs_ / "torn.img";
  fs::copy_file(volume_->after, image);
  const uint32_t big = OldNumber(*volume_, "big.bin");
  const uint64_t big_at = volume_->old_sector.at(big) * 512;
  testing::WriteFileBytes(image.string(), big_at + 1022, {0x12, 0x34});

  CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
  Feed(engine, nullptr, image);
  std::map<uint32_t, Found> files, folders;
  WalkTree(engine, nullptr, 0, "", files, folders);
  ASSERT_TRUE(files.count(big));
  EXPECT_EQ(+files[big].record.content_check_passed, 0u);
  fs::path target = logs_ / "big.bin";
  EXPECT_NE(engine.Recover(&files[big].record, target.string(), 0), 0);

  const uint32_t track = OldNumber(*volume_, "music/track5.bin");
  const uint64_t sector = volume_->old_sector.at(track);
  const auto good = ReadFileBytes(image.string(), sector * 512, 1024);
  struct Damage {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  const Damage damages[] = {
      {"bytes in use past the record", 0x18, {0x00, 0x08, 0, 0}},
      {"first attribute past the record", 0x14, {0x00, 0x04}},
      {"update sequence past the record", 0x04, {0xF0, 0x03}},
  };
  for (const auto& d : damages) {
    auto bad = good;
    std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + d.offset);
    EXPECT_EQ(engine.ProcessFileRecord(bad.data(), bad.size(), sector, 0, 0), 87) << d.what;
  }
  // Random damage past the header never crashes and never lists data that is not there.
  std::mt19937 random(7);
  uint64_t before = engine.GetRecordCount();
  for (int round = 0; round < 2000; ++round) {
    auto bad = good;
    for (int i = 0; i < 8; ++i)
      bad[0x38 + random() % (1024 - 0x38)] = static_cast<uint8_t>(random());
    engine.ProcessFileRecord(bad.data(), bad.size(), sector, 0, 0);
  }
  EXPECT_GE(engine.GetRecordCount(), before);
  EXPECT_EQ(engine.FinishDeepScan(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ClusterChanges, ReformattedNtfs,
    ::testing::Values(ClusterChange{"SmallerClusters", 4096, 1024},
                      // 64 KiB clusters put the old MFT past the new one, record 0 and all.
                      ClusterChange{"FromLargeClusters", 65536, 4096}),
    [](const ::testing::TestParamInfo<ClusterChange>& info) {
      return std::string(info.param.name);
    });

void Put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, std::size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record as a formatter writes it: a file-name attribute and a non-resident data attribute
// of 8 clusters at cluster 16 that allocates cluster_bytes * 8 bytes; update sequence applied.
std::vector<uint8_t> MakeRecord(uint32_t size, uint32_t number, uint16_t flags, uint32_t parent,
                                const std::u16string& name, uint32_t cluster_bytes) {
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data(), "FILE", 4);
  const uint16_t strides = static_cast<uint16_t>(size / 512);
  Put16(r, 0x04, 0x30);
  Put16(r, 0x06, strides + 1);
  Put16(r, 0x10, 1);
  Put16(r, 0x14, 0x38 + ((2 * strides + 2 + 7) / 8) * 8);
  Put16(r, 0x16, flags);
  Put32(r, 0x1C, size);
  Put32(r, 0x2C, number);
  std::size_t at = LoadLe16(r.data() + 0x14);
  // File name.
  const uint32_t value = 0x42 + 2 * static_cast<uint32_t>(name.size());
  const uint32_t length = (0x18 + value + 7) / 8 * 8;
  Put32(r, at, 0x30);
  Put32(r, at + 4, length);
  Put32(r, at + 0x10, value);
  Put16(r, at + 0x14, 0x18);
  Put64(r, at + 0x18, parent);
  r[at + 0x18 + 0x40] = static_cast<uint8_t>(name.size());
  r[at + 0x18 + 0x41] = 1;
  for (std::size_t i = 0; i < name.size(); ++i) Put16(r, at + 0x18 + 0x42 + 2 * i, name[i]);
  at += length;
  // Data: one run of 8 clusters at cluster 16.
  Put32(r, at, 0x80);
  Put32(r, at + 4, 0x48);
  r[at + 8] = 1;
  Put64(r, at + 0x18, 7);
  Put16(r, at + 0x20, 0x40);
  Put64(r, at + 0x28, uint64_t{cluster_bytes} * 8);
  Put64(r, at + 0x30, 1000);
  Put64(r, at + 0x38, 1000);
  r[at + 0x40] = 0x11;
  r[at + 0x41] = 8;
  r[at + 0x42] = 16;
  at += 0x48;
  Put32(r, at, 0xFFFFFFFF);
  Put32(r, 0x18, static_cast<uint32_t>(at + 8));
  for (uint16_t i = 0; i < strides; ++i) {
    std::size_t end = (i + 1) * 512u - 2;
    Put16(r, 0x32 + 2 * i, LoadLe16(r.data() + end));
    Put16(r, end, 1);
  }
  Put16(r, 0x30, 1);
  return r;
}

// Before any record the estimate follows the volume size; the first data attribute that proves
// a cluster size replaces it. 4096-byte records are read whole even when the scan offers only
// the first 1024 bytes.
TEST(ProfessionalNtfsRecords, ClusterEstimateAndLargeRecords) {
  TempDir dir;
  struct Case {
    uint64_t mib;
    uint32_t estimate;
  };
  for (const Case& c : {Case{5, 8}, Case{100, 1}, Case{600, 2}, Case{2048, 4}, Case{3000, 8}}) {
    std::string image = dir.File("volume_" + std::to_string(c.mib) + ".img");
    testing::MakeSparseFile(image, c.mib << 20);
    CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
    ASSERT_EQ(engine.OpenImage(image, 0), 0);
    EXPECT_EQ(engine.ClusterEstimate(), c.estimate) << c.mib << " MiB";
    std::error_code ec;
    if (c.mib != 2048) fs::remove(image, ec);
  }

  std::string image = dir.File("volume_2048.img");
  const uint64_t large_at = 300000;
  testing::WriteFileBytes(image, large_at * 512, MakeRecord(4096, 41, 1, 5, u"large.bin", 4096));
  CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
  ASSERT_EQ(engine.OpenImage(image, 'G'), 0);
  ASSERT_EQ(engine.BeginDeepScanIn(dir.path().string() + "/", nullptr), 0);
  auto folder = MakeRecord(1024, 42, 3, 5, u"folder", 65536);
  EXPECT_EQ(engine.ProcessFileRecord(folder.data(), folder.size(), 20002, 0, 0), 0);
  EXPECT_EQ(engine.ClusterEstimate(), 4u) << "directory records are not looked at";
  auto file = MakeRecord(1024, 40, 0, 5, u"a.dat", 8192);
  EXPECT_EQ(engine.ProcessFileRecord(file.data(), file.size(), 20000, 0, 0), 0);
  EXPECT_EQ(engine.ClusterEstimate(), 16u);
  auto on_disk = ReadFileBytes(image, large_at * 512, 1024);
  EXPECT_EQ(engine.ProcessFileRecord(on_disk.data(), on_disk.size(), large_at, 0, 0), 0);
  EXPECT_EQ(engine.ClusterEstimate(), 8u);
  EXPECT_EQ(engine.FinishDeepScan(), 0);

  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), 0);
  ASSERT_EQ(root.size(), 2u);
  std::map<std::string, ScanRecord> by_name;
  for (const auto& r : root) by_name[std::string(r.Name())] = r;
  ASSERT_TRUE(by_name.count("a.dat") && by_name.count("large.bin"));
  EXPECT_EQ(+by_name["a.dat"].unit_bytes, 8192u);
  EXPECT_EQ(+by_name["a.dat"].location, 20000u);
  EXPECT_EQ(+by_name["a.dat"].size, 1000u);
  EXPECT_EQ(+by_name["a.dat"].engine_kind, 2u);
  EXPECT_EQ(+by_name["large.bin"].unit_bytes, 4096u);
  EXPECT_EQ(+by_name["large.bin"].location, large_at);
  fs::path copy = dir.path() / "large.bin";
  ASSERT_EQ(engine.Recover(&by_name["large.bin"], copy.string(), 0), 0);
  EXPECT_EQ(ReadText(copy), std::string(1000, '\0'));
}

// An old MFT in two pieces whose record 0 is gone: a file in the second piece still finds its
// folder in the first through the records met around the folder's number.
TEST(ProfessionalNtfsRecords, FoldersInAnotherPieceOfTheMft) {
  TempDir dir;
  std::string image = dir.File("pieces.img");
  testing::MakeSparseFile(image, 64u << 20);
  const uint64_t first_piece = 1000;   // sector of record 0 of the first piece
  const uint64_t second_piece = 9000;  // where record 0 would be if the second piece ran on
  auto folder = MakeRecord(1024, 50, 3, 5, u"docs", 4096);
  testing::WriteFileBytes(image, (first_piece + 100) * 512, folder);
  auto near = MakeRecord(1024, 51, 1, 50, u"near.dat", 4096);
  auto far = MakeRecord(1024, 200, 1, 50, u"far.dat", 4096);
  auto orphan = MakeRecord(1024, 300, 1, 77, u"orphan.dat", 4096);

  CProfessionalNtfsRecovery engine(testing::ScratchScanContext());
  ASSERT_EQ(engine.OpenImage(image, 0), 0);
  ASSERT_EQ(engine.BeginDeepScanIn(dir.path().string() + "/", nullptr), 0);
  EXPECT_EQ(engine.ProcessFileRecord(near.data(), near.size(), first_piece + 102, 0, 0), 0);
  EXPECT_EQ(engine.ProcessFileRecord(far.data(), far.size(), second_piece + 400, 0, 0), 0);
  EXPECT_EQ(engine.ProcessFileRecord(orphan.data(), orphan.size(), second_piece + 600, 0, 0), 0);
  EXPECT_EQ(engine.FinishDeepScan(), 0);

  std::map<uint32_t, Found> files, folders;
  WalkTree(engine, nullptr, 0, "", files, folders);
  ASSERT_TRUE(files.count(51) && files.count(200) && files.count(300));
  EXPECT_EQ(files[51].path, "docs/near.dat");
  EXPECT_EQ(files[200].path, "docs/far.dat");
  EXPECT_EQ(files[300].path, "LostFolder77/orphan.dat");
  EXPECT_EQ(+folders[50].record.location, first_piece + 100);
  // Finishing again (after a stop, the driver finishes once more) makes nothing twice.
  const uint64_t items = engine.GetRecordCount();
  EXPECT_EQ(engine.FinishDeepScan(), 0);
  EXPECT_EQ(engine.GetRecordCount(), items);
}

}  // namespace
}  // namespace keldrin
