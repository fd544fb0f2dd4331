#include "fat/professional_fat_recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/status.h"
#include "core/extraction.h"
#include "core/scan_history_index.h"
#include "fat/dir_entry.h"
#include "platform/platform.h"
#include "tests/support/data_home_test.h"
#include "tests/support/directory_feed.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FeedDirectorySectors;
using testing::FreshFolder;
using testing::PatternBytes;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::WriteFileBytes;
using Geometry = CProfessionalFatRecovery::FatGeometry;

constexpr uint32_t kSector = 512;

using ProFatTest = testing::DataHomeTest;

// A plausible entry: name11 is the 11 short-name bytes, times on 2020-01-01 12:00.
void PutEntry(uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::memcpy(e, name11, 11);
  e[11] = attr;
  const uint16_t date = ((2020 - 1980) << 9) | (1 << 5) | 1, time = 12 << 11;
  for (std::size_t off : {16u, 18u, 24u}) {
    e[off] = date & 0xFF;
    e[off + 1] = date >> 8;
  }
  for (std::size_t off : {14u, 22u}) {
    e[off] = time & 0xFF;
    e[off + 1] = time >> 8;
  }
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
}

std::vector<uint8_t> DotPairSector(uint32_t self, uint32_t parent) {
  std::vector<uint8_t> s(kSector, 0);
  PutEntry(s.data(), ".          ", 0x10, self, 0);
  PutEntry(s.data() + 32, "..         ", 0x10, parent, 0);
  return s;
}

// An engine on a zeroed in-memory medium of the given sectors, its log opened.
std::unique_ptr<CProfessionalFatRecovery> MemoryEngine(const ScanContext& context,
                                                       std::vector<uint8_t> medium) {
  auto engine = std::make_unique<CProfessionalFatRecovery>(context);
  uint64_t sectors = medium.size() / kSector;
  EXPECT_EQ(engine->OpenSource(MemorySource(std::move(medium)), 0, sectors, 0), 0);
  // A log of its own: the default name changes only once a minute.
  static int logs = 0;
  EXPECT_EQ(engine->StartLog(("Pro_Fat_test_" + std::to_string(++logs)).c_str()), 0);
  return engine;
}

TEST_F(ProFatTest, GeometryComesFromPairsOfFolderStarts) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint64_t>> dot_pairs;  // "." cluster, sector
    std::vector<Geometry> expected;
  };
  const std::vector<Case> cases = {
      {"clusters 5 and 9 eight sectors apart each", {{5, 10240}, {9, 10272}}, {{8, 10216, 0}}},
      {"larger cluster seen first", {{9, 10272}, {5, 10240}}, {{8, 10216, 0}}},
      {"a third folder off the grid adds nothing",
       {{5, 10240}, {9, 10272}, {6, 10250}},
       {{8, 10216, 0}}},
      {"three sectors per cluster is no FAT layout", {{5, 10240}, {6, 10243}}, {}},
      {"larger cluster at the smaller sector", {{9, 10240}, {5, 10272}}, {}},
      {"cluster 2 would lie before the medium", {{1000, 100}, {1001, 228}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = MemoryEngine(Context(), std::vector<uint8_t>(11000 * kSector));
    for (auto [cluster, sector] : c.dot_pairs) {
      engine->OnDotPairSector(DotPairSector(cluster, 0).data(), sector);
    }
    EXPECT_EQ(engine->Geometries(), c.expected);
  }
}

// A long name is taken only when it is whole and belongs to its short entry; a fragment whose
// first part lay in a lost cluster would name the file wrongly.
TEST_F(ProFatTest, LongNameMustBeWholeAndMatchItsShortEntry) {
  struct Case {
    const char* what;
    uint8_t sequence;
    bool right_checksum;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"whole name", 0x41, true, "Notes.txt"},
      {"start of the name missing", 0x01, true, "notes~1.txt"},
      {"name of another entry", 0x41, false, "notes~1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One sector per cluster, cluster 2 at sector 100, learnt from folders 5 and 6.
    auto engine = MemoryEngine(Context(), std::vector<uint8_t>(200 * kSector));
    engine->OnDotPairSector(DotPairSector(5, 0).data(), 103);
    auto folder = DotPairSector(6, 0);
    uint8_t* lfn = folder.data() + 64;
    uint8_t* entry = folder.data() + 96;
    PutEntry(entry, "NOTES~1 TXT", 0x20, 0, 0);
    lfn[0] = c.sequence;
    lfn[11] = 0x0F;
    lfn[13] = static_cast<uint8_t>(ShortNameChecksum(entry) + (c.right_checksum ? 0 : 1));
    const char16_t chars[13] = {u'N', u'o', u't', u'e',   u's',   u'.',  u't',
                                u'x', u't', 0,    0xFFFF, 0xFFFF, 0xFFFF};
    const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) {
      lfn[offsets[i]] = static_cast<uint8_t>(chars[i]);
      lfn[offsets[i] + 1] = static_cast<uint8_t>(chars[i] >> 8);
    }
    engine->OnDotPairSector(folder.data(), 104);
    ASSERT_EQ(engine->Geometries().size(), 1u);
    ASSERT_EQ(engine->Finish(), 0);
    std::vector<ScanRecord> root, inside;
    ASSERT_EQ(engine->ListChildren(nullptr, 0, root), 0);
    ASSERT_EQ(root.size(), 1u);
    ASSERT_EQ(engine->ListChildren(&root[0], 1, inside), 0);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_STREQ(inside[0].name, c.expected);
  }
}

// Folder walk of everything the engine lists, by path below the root.
void Walk(CProfessionalFatRecovery& engine, const ScanRecord* folder, uint32_t level,
          const std::string& prefix, std::map<std::string, ScanRecord>& out, int depth = 0) {
  ASSERT_LT(depth, 32);
  std::vector<ScanRecord> children;
  ASSERT_EQ(engine.ListChildren(folder, level, children), 0);
  for (const ScanRecord& child : children) {
    std::string path = prefix + std::string(child.Name());
    EXPECT_EQ(uint32_t{child.engine_kind}, 3u) << path;
    out[path + (child.IsFolder() ? "/" : "")] = child;
    if (child.IsFolder()) Walk(engine, &child, level + 1, path + "/", out, depth + 1);
  }
}

// The files put on a volume before it was formatted again, by path.
struct OldVolume {
  std::string image;
  std::map<std::string, std::vector<uint8_t>> files;
};

// Two top folders full of files and folders (long names, a name spanning entries across sector
// boundaries, a multi-cluster file, an empty file, a deleted file), then mkfs.vfat again over it.
OldVolume MakeReformattedVolume(const std::string& dir, const std::string& mkfs_options,
                                const std::string& size, bool reformat = true) {
  OldVolume v;
  v.image = dir + "/vol.img";
  fs::create_directories(dir + "/src");
  std::string img = Quote(v.image);
  std::ostringstream script;
  script << "truncate -s " << size << " " << img << " && mkfs.vfat " << mkfs_options << " " << img
         << " && mmd -i " << img
         << " ::/docs ::/docs/sub ::/docs/sub/deep ::/photos '::/photos/Holiday pictures 2023'"
         << " ::/photos/many";
  auto put = [&](const std::string& path, std::vector<uint8_t> bytes) {
    std::string local = dir + "/src/" + std::to_string(v.files.size());
    WriteFileBytes(local, bytes);
    script << " && mcopy -i " << img << " " << Quote(local) << " " << Quote("::/" + path);
    v.files[path] = std::move(bytes);
  };
  put("docs/Report 2024 final version.txt", PatternBytes(5000, 1));
  put("docs/notes.txt", PatternBytes(100, 2));
  put("docs/empty.txt", {});
  put("docs/sub/deep/big.bin", PatternBytes(300000, 3));
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  auto body = PatternBytes(20000, 4);
  jpeg.insert(jpeg.end(), body.begin(), body.end());
  put("photos/Holiday pictures 2023/beach.jpg", jpeg);
  for (int i = 0; i < 24; ++i) {
    put("photos/many/A rather long file name, number " + std::to_string(i) + ".dat",
        PatternBytes(700 + 37 * i, 10 + i));
  }
  put("docs/gone.txt", PatternBytes(1234, 5));
  script << " && mdel -i " << img << " ::/docs/gone.txt";
  if (reformat) script << " && mkfs.vfat " << mkfs_options << " " << img;
  EXPECT_EQ(RunIn(dir, script.str()), 0);
  // A deleted short name keeps all but its first letter.
  v.files["docs/!one.txt"] = std::move(v.files["docs/gone.txt"]);
  v.files.erase("docs/gone.txt");
  return v;
}

bool HaveFatTools() { return testing::HaveTools({"mkfs.vfat", "mcopy", "mmd", "mdel"}); }

void ScanWhole(CProfessionalFatRecovery& engine, const std::string& image) {
  ASSERT_EQ(engine.OpenImage(image, 'G'), 0);
  ASSERT_EQ(engine.StartLog(nullptr), 0);
  ASSERT_EQ(engine.SeedFromBootSector(), 0);
  SectorSource source;
  ASSERT_EQ(OpenImageSource(image, source), 0);
  FeedDirectorySectors(engine, source, 0, source.TotalSectors());
  ASSERT_EQ(engine.Finish(), 0);
}

struct VolumeKind {
  const char* name;
  const char* mkfs_options;
  const char* size;
};

const VolumeKind kVolumeKinds[] = {{"fat16", "-F 16 -s 4", "32M"}, {"fat32", "-F 32 -s 2", "80M"}};
std::string VolumeKindName(const ::testing::TestParamInfo<VolumeKind>& info) {
  return info.param.name;
}

class ReformattedVolumeTest : public ProFatTest,
                              public ::testing::WithParamInterface<VolumeKind> {};

TEST_P(ReformattedVolumeTest, OldFilesComeBackWithTheirNamesFoldersAndBytes) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat or mtools missing";
  OldVolume vol = MakeReformattedVolume(dir_, GetParam().mkfs_options, GetParam().size);
  CProfessionalFatRecovery engine(Context());
  ScanWhole(engine, vol.image);
  ASSERT_EQ(engine.Geometries().size(), 1u);

  std::map<std::string, ScanRecord> found;
  Walk(engine, nullptr, 0, "", found);
  // The root was emptied by the new format: each top folder survives as a lost folder named
  // after its cluster, with its own folders and files below it intact.
  std::map<std::string, std::string> top_names;  // old top folder -> lost folder
  std::set<std::string> expected, listed;
  const std::regex lost("LostFolder([0-9]+)/(.*)");
  for (const auto& [path, record] : found) {
    if (record.IsFolder()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, lost)) << path;
    std::string rest = m[2];
    listed.insert(rest);
    for (const auto& [old_path, bytes] : vol.files) {
      auto slash = old_path.find('/');
      if (old_path.substr(slash + 1) != rest) continue;
      std::string top = old_path.substr(0, slash);
      if (!top_names.count(top)) top_names[top] = "LostFolder" + m[1].str();
      EXPECT_EQ(top_names[top], "LostFolder" + m[1].str()) << path;
      EXPECT_EQ(record.start_unit == 0, bytes.empty()) << path;
    }
  }
  for (const auto& [old_path, bytes] : vol.files)
    expected.insert(old_path.substr(old_path.find('/') + 1));
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(top_names.size(), 2u);
  EXPECT_NE(top_names["docs"], top_names["photos"]);

  // GetFullPath names the same folders the walk went through.
  const std::string big = top_names["docs"] + "/sub/deep/big.bin";
  ASSERT_TRUE(found.count(big));
  std::string folders;
  EXPECT_EQ(engine.GetFullPath(&found[big], folders), 0);
  EXPECT_EQ(folders, top_names["docs"] + "/sub/deep/");

  // Every file copied out alone matches, byte for byte.
  for (const auto& [old_path, bytes] : vol.files) {
    std::string path =
        top_names[old_path.substr(0, old_path.find('/'))] + old_path.substr(old_path.find('/'));
    ASSERT_TRUE(found.count(path)) << path;
    std::string target = dir_ + "/one/" + std::to_string(found[path].record_id);
    EXPECT_EQ(engine.Recover(&found[path], target, 0), 0) << path;
    EXPECT_EQ(ReadFileBytes(target), bytes) << path;
  }

  // And a whole lost folder copied out holds the old tree.
  const std::string out = dir_ + "/out/photos";
  const ScanRecord& photos = found[top_names["photos"] + "/"];
  ASSERT_EQ(engine.Recover(&photos, out, CountPathSeparators(out) - 1), 0);
  for (const auto& [old_path, bytes] : vol.files) {
    if (old_path.rfind("photos/", 0) != 0) continue;
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/" + old_path), bytes) << old_path;
  }

  // The image-category search sees the old photo, whose content check passed.
  std::vector<ScanRecord> images;
  EXPECT_EQ(engine.SearchByType("*.jpg|*.png", images), 1);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_STREQ(images[0].name, "beach.jpg");
  EXPECT_EQ(uint32_t{images[0].content_check_passed}, 1u);
}

INSTANTIATE_TEST_SUITE_P(Fat, ReformattedVolumeTest, ::testing::ValuesIn(kVolumeKinds),
                         VolumeKindName);

// Without a boot sector the layout is learnt from the folders themselves, and the root (met
// before any folder start: the FAT16 root area, or FAT32's cluster 2) is placed once that
// layout is known.
class LostBootSectorTest : public ProFatTest, public ::testing::WithParamInterface<VolumeKind> {};

TEST_P(LostBootSectorTest, VolumeIsRebuiltFromItsFolders) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat or mtools missing";
  OldVolume vol = MakeReformattedVolume(dir_, GetParam().mkfs_options, GetParam().size,
                                        /*reformat=*/false);
  CProfessionalFatRecovery intact(Context());
  ASSERT_EQ(intact.OpenImage(vol.image, 0), 0);
  ASSERT_EQ(intact.StartLog("intact"), 0);
  ASSERT_EQ(intact.SeedFromBootSector(), 0);
  ASSERT_EQ(intact.Geometries().size(), 1u);
  const Geometry real = intact.Geometries()[0];

  // The boot sector and its backup are gone.
  ASSERT_EQ(RunIn(dir_, "dd if=/dev/zero of=" + Quote(vol.image) + " bs=512 count=8 conv=notrunc"),
            0);
  CProfessionalFatRecovery engine(Context());
  ScanWhole(engine, vol.image);
  ASSERT_FALSE(engine.Geometries().empty());
  EXPECT_EQ(engine.Geometries()[0], real);
  EXPECT_EQ(engine.OrphanSectorCount(), 0u);  // all placed or dropped by Finish

  std::map<std::string, ScanRecord> found;
  Walk(engine, nullptr, 0, "", found);
  for (const auto& [old_path, bytes] : vol.files) {
    ASSERT_TRUE(found.count(old_path)) << old_path;
    std::string target = dir_ + "/out/" + old_path;
    EXPECT_EQ(engine.Recover(&found[old_path], target, 0), 0);
    EXPECT_EQ(ReadFileBytes(target), bytes) << old_path;
  }
}

INSTANTIATE_TEST_SUITE_P(Fat, LostBootSectorTest, ::testing::ValuesIn(kVolumeKinds),
                         VolumeKindName);

// A file whose folder entry is gone goes below "LostFolder<cluster>", and sectors that fit no
// layout wait on disk beside the log, not in memory, until the pass ends.
TEST_F(ProFatTest, OrphanSectorsWaitInTheScanFolderUntilFinish) {
  // Layout: 1 sector per cluster, cluster 2 at sector 100.
  std::vector<uint8_t> medium(400 * kSector, 0);
  auto put_sector = [&](uint64_t sector, const std::vector<uint8_t>& bytes) {
    std::memcpy(medium.data() + sector * kSector, bytes.data(), kSector);
  };
  // Folder at cluster 10 (sector 108) inside the root; the sector after it (cluster 11) holds
  // a file but arrives before any layout is known, so nothing ties it to folder 10. A folder at
  // 20 (sector 118) whose ".." names 21, whose ".." names 20 again.
  auto folder10 = DotPairSector(10, 0);
  auto folder10_more = std::vector<uint8_t>(kSector, 0);
  PutEntry(folder10_more.data(), "DATA    BIN", 0x20, 30, 600);
  put_sector(108, folder10);
  put_sector(109, folder10_more);
  put_sector(118, DotPairSector(20, 21));
  put_sector(119, DotPairSector(21, 20));
  auto loop_file = DotPairSector(20, 21);
  PutEntry(loop_file.data() + 64, "LOOP    TXT", 0x20, 31, 10);
  put_sector(118, loop_file);
  auto pattern = PatternBytes(1024, 9);
  std::memcpy(medium.data() + 128 * kSector, pattern.data(), pattern.size());  // cluster 30

  auto engine = MemoryEngine(Context(), medium);
  // The continuation sector arrives first, before any layout is known.
  engine->OnDirectorySector(folder10_more.data(), 109);
  EXPECT_EQ(engine->OrphanSectorCount(), 1u);
  EXPECT_TRUE(engine->OrphansOnDisk());
  std::string spill = Context().ScanFolder() + engine->LogName() + "_Orphans.tmp";
  EXPECT_TRUE(fs::exists(spill));
  engine->OnDotPairSector(medium.data() + 108 * kSector, 108);
  engine->OnDotPairSector(medium.data() + 118 * kSector, 118);
  engine->OnDotPairSector(medium.data() + 119 * kSector, 119);
  ASSERT_EQ(engine->Geometries(), (std::vector<Geometry>{{1, 100, 0}}));
  ASSERT_EQ(engine->Finish(), 0);
  EXPECT_FALSE(fs::exists(spill));

  std::map<std::string, ScanRecord> found;
  Walk(*engine, nullptr, 0, "", found);
  ASSERT_TRUE(found.count("LostFolder11/data.bin"));
  const ScanRecord& data = found["LostFolder11/data.bin"];
  uint8_t buffer[600];
  uint64_t size = sizeof buffer;
  std::string temp;
  EXPECT_EQ(engine->ReadForPreview(&data, temp, buffer, &size, nullptr, nullptr), 0);
  ASSERT_EQ(size, 600u);
  EXPECT_EQ(std::memcmp(buffer, pattern.data(), 600), 0);
  // The two folders that name each other as parent end up listed; the walk ends.
  uint32_t files = 0;
  EXPECT_EQ(engine->CountFiles(nullptr, 0, &files), 0);
  EXPECT_GE(files, 1u);
}

// Sectors of noise in both entry points, and a file whose clusters run off the medium.
TEST_F(ProFatTest, HostileSectorsNeitherCrashNorHang) {
  auto engine = MemoryEngine(Context(), std::vector<uint8_t>(2048 * kSector));
  std::vector<uint8_t> noise = PatternBytes(kSector, 77);
  for (uint64_t s = 0; s < 2048; ++s) {
    noise = PatternBytes(kSector, static_cast<uint32_t>(s));
    if (s % 3 == 0)
      std::memcpy(noise.data(), DotPairSector(static_cast<uint32_t>(s), 0).data(), 64);
    if (s % 2) {
      engine->OnDotPairSector(noise.data(), s);
    } else {
      engine->OnDirectorySector(noise.data(), s);
    }
  }
  auto tail_file = DotPairSector(2040, 0);
  PutEntry(tail_file.data() + 64, "HUGE    BIN", 0x20, 2047, 100000);
  engine->OnDotPairSector(tail_file.data(), 2046);
  ASSERT_EQ(engine->Finish(), 0);
  std::map<std::string, ScanRecord> found;
  Walk(*engine, nullptr, 0, "", found);
  for (auto& [path, record] : found) {
    if (path.size() < 8 || path.substr(path.size() - 8) != "huge.bin") continue;
    std::string target = dir_ + "/huge.bin";
    EXPECT_NE(engine->Recover(&record, target, 0), 0);
  }
}

// Peak memory on a large medium full of directory-looking sectors. Run by hand with
// KELDRIN_LARGE_TESTS=1 under /usr/bin/time -v; it needs a few GiB of free space for the
// spilled sectors.
TEST_F(ProFatTest, LargeSparseMediumFullOfDirectorySectors) {
  if (!std::getenv("KELDRIN_LARGE_TESTS")) GTEST_SKIP() << "set KELDRIN_LARGE_TESTS=1";
  const uint64_t kImageBytes = 32ull << 30;
  const uint64_t kRegions = 40000, kSectorsPerRegion = 32;  // 1.28 M directory sectors
  const std::string image = dir_ + "/sparse.img";
  { std::ofstream(image, std::ios::binary).put(0); }
  fs::resize_file(image, kImageBytes);
  std::vector<uint8_t> region(kSectorsPerRegion * kSector, 0);
  for (uint64_t i = 0; i < kSectorsPerRegion; ++i) {
    uint8_t* s = region.data() + i * kSector;
    for (int e = 0; e < 15; ++e) {
      char name[12];
      std::snprintf(name, sizeof name, "F%03d%03dXBIN", static_cast<int>(i), e);
      PutEntry(s + e * 32, name, 0x20, 1000 + e, 4096);
    }
    if (i == 0) std::memcpy(s, DotPairSector(5000, 0).data(), 64);
  }
  // Scattered, away from any cluster grid (odd starting sectors).
  const uint64_t total = kImageBytes / kSector, stride = total / kRegions;
  {
    platform::UniqueFd fd;
    ASSERT_EQ(platform::OpenForWriting(image, platform::CreateMode::kOpenOrCreate, fd), 0);
    for (uint64_t r = 0; r < kRegions; ++r) {
      std::size_t written = 0;
      ASSERT_EQ(platform::WriteAt(fd.get(), region.data(), region.size(),
                                  (r * stride + 1 + (r % 7) * 2) * kSector, &written),
                0);
    }
  }
  CProfessionalFatRecovery engine(Context());
  ASSERT_EQ(engine.OpenImage(image, 0), 0);
  ASSERT_EQ(engine.StartLog(nullptr), 0);
  ASSERT_EQ(engine.SeedFromBootSector(), 0);
  SectorSource source;
  ASSERT_EQ(OpenImageSource(image, source), 0);
  // Only the regions that hold data are fed; reading 32 GiB of zeros proves nothing more.
  for (uint64_t r = 0; r < kRegions; ++r) {
    FeedDirectorySectors(engine, source, r * stride + 1 + (r % 7) * 2, kSectorsPerRegion);
  }
  std::printf("orphan sectors kept: %llu (on disk: %d)\n",
              static_cast<unsigned long long>(engine.OrphanSectorCount()),
              engine.OrphansOnDisk() ? 1 : 0);
  EXPECT_TRUE(engine.OrphansOnDisk());
  ASSERT_EQ(engine.Finish(), 0);
  fs::remove(image);
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// Blobs come back by slot whether they went to a file or stayed in memory; memory has a budget.
TEST(SpillFileTest, KeepsBlobsOnDiskOrWithinTheMemoryBudget) {
  const std::string folder = testing::FreshFolder("spill");
  for (bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "file" : "memory");
    SpillFile spill;
    const std::string path = folder + "/blobs.tmp";
    spill.Open(on_disk ? path : std::string(), kSector);
    EXPECT_EQ(spill.OnDisk(), on_disk);
    const uint64_t count = on_disk ? 3000 : SpillFile::kMemoryBudgetBytes / kSector;
    const auto base = PatternBytes(kSector, 7);
    auto blob_for = [&](uint64_t i) {
      auto blob = base;
      std::memcpy(blob.data(), &i, sizeof i);
      return blob;
    };
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t slot = 0;
      ASSERT_TRUE(spill.Append(blob_for(i).data(), &slot));
      ASSERT_EQ(slot, i);
    }
    uint64_t slot = 0;
    EXPECT_EQ(spill.Append(base.data(), &slot), on_disk);
    std::vector<uint8_t> back(kSector);
    for (uint64_t i : {uint64_t{0}, count / 2, count - 1}) {
      ASSERT_TRUE(spill.Read(i, back.data()));
      EXPECT_EQ(back, blob_for(i));
    }
    EXPECT_FALSE(spill.Read(count + 1, back.data()));
    spill.Discard();
    EXPECT_FALSE(fs::exists(path));
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace keldrin
