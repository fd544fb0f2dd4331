#include "ntfs/fast_ntfs_recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/extraction.h"
#include "core/scan_history_index.h"
#include "engines/engine_factory.h"
#include "ntfs/ntfs_record.h"
#include "tests/support/ntfs_images.h"
#include "tests/support/scan_context_for_tests.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;

using testing::HaveNtfsTools;
using testing::ReadText;
using testing::RunTool;

// A volume made by the image script, with the originals of its deleted files. Volumes are
// built once per script version and shared read-only by the test processes; each process writes
// only below its own work folder.
struct Volume {
  fs::path image;
  fs::path originals;
  fs::path work;
  bool made = false;
  std::string log;
};

std::string UniqueSuffix() {
  std::random_device random;
  return std::to_string(random()) + std::to_string(random());
}

Volume MakeVolume(const std::string& name, int size_mb, int cluster, int fillers,
                  int sector = 512) {
  std::string script = std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/make_ntfs_image.sh";
  fs::path root = fs::path(KELDRIN_BINARY_DIR) / "ntfs_fixtures";
  fs::path dir = root / (name + "_" + std::to_string(std::hash<std::string>{}(ReadText(script))));
  Volume v;
  v.image = dir / "volume.img";
  v.originals = dir / "originals";
  v.work = root / ("work_" + name + "_" + UniqueSuffix());
  fs::create_directories(v.work);
  // Volumes of earlier versions of the script are of no more use.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string other = entry.path().filename().string();
    if (other.starts_with(name + "_") && entry.path() != dir) fs::remove_all(entry.path(), ec);
  }
  if (fs::exists(dir / "done")) {
    v.made = true;
    return v;
  }
  fs::path building = root / ("building_" + UniqueSuffix());
  fs::create_directories(building);
  v.made = RunTool(script + " '" + (building / "volume.img").string() + "' '" +
                   (building / "originals").string() + "' " + std::to_string(size_mb) + " " +
                   std::to_string(cluster) + " " + std::to_string(fillers) + " " +
                   std::to_string(sector) + " >'" + (building / "make.log").string() + "' 2>&1");
  v.log = ReadText(building / "make.log");
  if (v.made) {
    std::ofstream(building / "done") << "ok\n";
    fs::rename(building, dir, ec);  // another process may have finished first: use its copy
  }
  fs::remove_all(building);
  return v;
}

// Deleted files of `fls -rdp`: record number -> path (the made-up orphan entries of unused
// records carry no name on disk and are left out).
std::map<uint32_t, std::string> FlsDeletedFiles(const Volume& v) {
  fs::path out = v.work / "fls.txt";
  RunTool("fls -rdp '" + v.image.string() + "' >'" + out.string() + "'");
  std::map<uint32_t, std::string> files;
  std::istringstream lines(ReadText(out));
  std::string line;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || line.find("/d ") != std::string::npos ||
        line.find("$OrphanFiles/") != std::string::npos) {
      continue;
    }
    auto star = line.find("* ");
    if (star == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    files[static_cast<uint32_t>(std::stoul(line.substr(star + 2)))] = path;
  }
  return files;
}

struct Found {
  ScanRecord record;
  std::string path;
};

// Walks the engine's folder tree from the root; files keyed by record number.
void WalkTree(CFastNtfsRecovery& engine, const ScanRecord* folder, uint32_t level,
              const std::string& prefix, std::map<uint32_t, Found>& files,
              std::vector<Found>& folders) {
  std::vector<ScanRecord> children;
  ASSERT_EQ(engine.ListChildren(folder, level, children), 0);
  for (const auto& child : children) {
    std::string path = prefix + std::string(child.Name());
    if (child.IsFolder()) {
      folders.push_back({child, path});
      if (level < 64) WalkTree(engine, &child, level + 1, path + "/", files, folders);
    } else {
      const uint32_t number = child.start_unit;  // packed field: copy before binding
      EXPECT_EQ(files.count(number), 0u) << path << " level " << level;
      files[number] = {child, path};
    }
  }
}

// Everything the engine lists, from the root down.
struct Tree {
  std::map<uint32_t, Found> files;
  std::vector<Found> folders;
};
Tree WalkAll(CFastNtfsRecovery& engine) {
  Tree tree;
  WalkTree(engine, nullptr, 0, "", tree.files, tree.folders);
  return tree;
}

uint32_t FindByName(const std::map<uint32_t, Found>& files, const std::string& path) {
  for (const auto& [n, f] : files) {
    if (f.path == path) return n;
  }
  return 0;
}

// Patches bytes of MFT record n of an image copy; offsets avoid the update-sequence words.
class RecordPatcher {
 public:
  RecordPatcher(const fs::path& image, CFastNtfsRecovery& engine)
      : image_(image), engine_(engine) {}
  std::vector<uint8_t> Read(uint32_t n) {
    std::vector<uint8_t> r(1024);
    std::fstream f(image_, std::ios::in | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(engine_.RecordSector(n) * 512));
    f.read(reinterpret_cast<char*>(r.data()), 1024);
    return r;
  }
  void Write(uint32_t n, const std::vector<uint8_t>& r) {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(engine_.RecordSector(n) * 512));
    f.write(reinterpret_cast<const char*>(r.data()), 1024);
  }

 private:
  fs::path image_;
  CFastNtfsRecovery& engine_;
};

class FastNtfsImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveNtfsTools()) return;
    volume_ = new Volume(MakeVolume("fast", 24, 4096, 600));
  }
  static void TearDownTestSuite() {
    if (volume_) fs::remove_all(volume_->work);
    delete volume_;
    volume_ = nullptr;
  }
  void SetUp() override {
    if (!volume_) GTEST_SKIP() << "mkntfs, ntfs-3g (FUSE, root), python3 or TSK missing";
    ASSERT_TRUE(volume_->made) << volume_->log;
    logs_ =
        volume_->work /
        ("logs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(logs_);
  }
  // Opens and scans an image (the fixture's unless given).
  void ScanImage(CFastNtfsRecovery& engine, const fs::path& image = {}) {
    ASSERT_EQ(engine.OpenImage(image.empty() ? volume_->image.string() : image.string(), 'E'), 0);
    ASSERT_EQ(engine.ScanInto(logs_.string() + "/"), 0);
  }

  static Volume* volume_;
  fs::path logs_;
};
Volume* FastNtfsImage::volume_ = nullptr;

TEST_F(FastNtfsImage, ListingMatchesTheSleuthKit) {
  CFastNtfsRecovery engine(testing::ScratchScanContext());
  ScanImage(engine);
  EXPECT_EQ(engine.Geometry().record_size, 1024u);
  EXPECT_EQ(engine.Geometry().sectors_per_cluster, 8u);

  auto [files, folders] = WalkAll(engine);
  auto expected = FlsDeletedFiles(*volume_);
  ASSERT_GT(expected.size(), 300u);
  for (const auto& [number, path] : expected) {
    auto it = files.find(number);
    if (it == files.end()) {
      ADD_FAILURE() << "missing " << number << " " << path;
      continue;
    }
    EXPECT_EQ(it->second.path, path) << number;
    const ScanRecord& r = it->second.record;
    EXPECT_EQ(+r.drive_letter, 'E');
    EXPECT_EQ(+r.engine_kind, 0u);
    EXPECT_EQ(+r.unit_bytes, 4096u);
    EXPECT_EQ(+r.location, engine.RecordSector(number));
    EXPECT_NE(+r.created, 0u);
  }
  EXPECT_EQ(files.size(), expected.size());

  // Folder items: the deleted tree and the live folder that holds deleted files; none twice.
  std::set<std::string> folder_paths;
  for (const auto& f : folders) EXPECT_TRUE(folder_paths.insert(f.path).second) << f.path;
  EXPECT_TRUE(folder_paths.count("tree/sub/deeper"));
  EXPECT_TRUE(folder_paths.count("holes"));

  // Sizes from the data attribute (the file-name attribute of a deleted file says 0).
  auto by_path = [&](const std::string& p) -> const ScanRecord* {
    uint32_t n = FindByName(files, p);
    return n ? &files[n].record : nullptr;
  };
  ASSERT_NE(by_path("big.bin"), nullptr);
  EXPECT_EQ(+by_path("big.bin")->size, 700000u);
  EXPECT_EQ(+by_path("small.txt")->size, 27u);
  // The content check: a resident JPEG with its header passes.
  EXPECT_EQ(+by_path("photo.jpg")->content_check_passed, 1u);
}

TEST_F(FastNtfsImage, FactoryBuildsTheEngineAndScansIntoTheHistoryFolder) {
  fs::path home = volume_->work / "home";
  testing::TestScanContext scan(home.string());
  {
    auto engine = CreateEngineForImage(scan.Context(), volume_->image.string(), 'F', false);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(dynamic_cast<CFastNtfsRecovery*>(engine.get()), nullptr);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    std::vector<ScanRecord> root;
    ASSERT_EQ(engine->ListChildren(nullptr, 0, root), 0);
    EXPECT_FALSE(root.empty());
    EXPECT_EQ(engine->ListChildren(nullptr, 1, root), kStatusBadArgument);
    uint32_t count = 0;
    ASSERT_EQ(engine->CountFiles(nullptr, 0, &count), 0);
    EXPECT_EQ(count, FlsDeletedFiles(*volume_).size());

    // A folder's path comes back through the store's ancestor chain.
    const ScanRecord* deep = nullptr;
    std::vector<ScanRecord> tree, sub, deeper;
    for (const auto& r : root) {
      if (r.Name() == "tree") engine->ListChildren(&r, 1, tree);
    }
    for (const auto& r : tree) {
      if (r.Name() == "sub") engine->ListChildren(&r, 2, sub);
    }
    for (const auto& r : sub) {
      if (r.Name() == "deeper") engine->ListChildren(&r, 3, deeper);
    }
    for (const auto& r : deeper) {
      if (r.Name() == "deep1.txt") deep = &r;
    }
    ASSERT_NE(deep, nullptr);
    std::string path;
    ASSERT_EQ(engine->GetFullPath(deep, path), 0);
    EXPECT_EQ(path, "tree/sub/deeper/");
  }
}

TEST_F(FastNtfsImage, RecoveredFilesMatchOriginalsAndIcat) {
  CFastNtfsRecovery engine(testing::ScratchScanContext());
  ScanImage(engine);
  auto [files, folders] = WalkAll(engine);

  std::set<std::string> deleted;
  std::istringstream list(ReadText(volume_->originals / "deleted.txt"));
  for (std::string line; std::getline(list, line);) deleted.insert(line);

  fs::path out = volume_->work / "recovered";
  fs::remove_all(out);
  std::size_t compared_with_originals = 0, step = 0;
  bool saw_compressed = false;
  for (const auto& [number, f] : files) {
    if (f.path == "compressed/z.txt") {
      // Copied as stored, which is not its content: the check says so.
      EXPECT_EQ(+f.record.content_check_passed, 0u);
      saw_compressed = true;
      continue;
    }
    bool original = deleted.count(f.path) != 0;
    // Every original, and a sample of the many small filler files.
    if (!original && (step++ % 20) != 0) continue;
    fs::path target = out / std::to_string(number);
    ASSERT_EQ(engine.Recover(&f.record, target.string(), 0), 0) << f.path;
    std::string got = ReadText(target);
    fs::path oracle = volume_->work / "icat.bin";
    RunTool("icat '" + volume_->image.string() + "' " + std::to_string(number) + " >'" +
            oracle.string() + "'");
    EXPECT_TRUE(got == ReadText(oracle)) << "differs from icat: " << f.path;
    if (original) {
      EXPECT_TRUE(got == ReadText(volume_->originals / fs::path(f.path).filename()))
          << "differs from the original: " << f.path;
      ++compared_with_originals;
    }
  }
  // The file whose record overflowed: the driver removed its names from the extension record
  // on deletion, so neither we nor TSK can name it, but its data is still found through the
  // non-resident attribute list and the second extent in another record.
  ASSERT_TRUE(deleted.count("attrlist.bin"));
  EXPECT_EQ(compared_with_originals, deleted.size() - 1);
  EXPECT_TRUE(saw_compressed);
  // The run list of manyruns.bin is longer than a sector.
  uint32_t many = FindByName(files, "manyruns.bin");
  ASSERT_NE(many, 0u);
  std::vector<uint8_t> raw = RecordPatcher(volume_->image, engine).Read(many);
  ntfs::ApplyFixup(raw);
  auto data_attribute = ntfs::FindAttribute(raw, ntfs::kAttrData, true);
  ASSERT_TRUE(data_attribute.has_value());
  EXPECT_GT(data_attribute->length, 512u);
  uint32_t overflowed = 0;
  FlsDeletedFiles(*volume_);
  std::istringstream fls(ReadText(volume_->work / "fls.txt"));
  for (std::string line; std::getline(fls, line);) {
    auto at = line.find("$OrphanFiles/OrphanFile-");
    if (at != std::string::npos && line.ends_with(":s0")) {
      overflowed = static_cast<uint32_t>(std::stoul(line.substr(at + 24)));
    }
  }
  ASSERT_NE(overflowed, 0u);
  ScanRecord unnamed = EmptyRecord();
  unnamed.start_unit = overflowed;
  unnamed.unit_bytes = 4096;
  unnamed.size = fs::file_size(volume_->originals / "attrlist.bin");
  ASSERT_EQ(engine.Recover(&unnamed, (out / "attrlist.bin").string(), 0), 0);
  EXPECT_TRUE(ReadText(out / "attrlist.bin") == ReadText(volume_->originals / "attrlist.bin"));

  // A whole deleted folder tree.
  for (const auto& f : folders) {
    if (f.path != "tree") continue;
    std::string root = (out / "tree").string();
    ASSERT_EQ(engine.Recover(&f.record, root, CountPathSeparators(root) - 1), 0);
  }
  EXPECT_TRUE(ReadText(out / "tree/sub/deeper/deep1.txt") ==
              ReadText(volume_->originals / "deep1.txt"));
  EXPECT_TRUE(ReadText(out / "tree/sub/deep2.dat") == ReadText(volume_->originals / "deep2.dat"));
  EXPECT_TRUE(ReadText(out / "tree/top.txt") == ReadText(volume_->originals / "top.txt"));
}

TEST_F(FastNtfsImage, FreeExtentsMatchTheSleuthKit) {
  CFastNtfsRecovery engine(testing::ScratchScanContext());
  ASSERT_EQ(engine.OpenImage(volume_->image.string(), 0), 0);
  ASSERT_EQ(engine.BuildAllocationMap(), 0);
  const uint64_t spc = engine.Geometry().sectors_per_cluster;
  std::set<uint64_t> ours;
  uint64_t position = 0, length = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    ASSERT_EQ(engine.NextUnallocatedRun(&position, &length), 1);
    if (length == 0) break;
    EXPECT_EQ(position % spc, 0u);
    for (uint64_t c = position / spc; c < (position + length) / spc; ++c) ours.insert(c);
    position += length;
  }
  fs::path out = volume_->work / "blkls.txt";
  RunTool("blkls -l -A '" + volume_->image.string() + "' >'" + out.string() + "'");
  std::set<uint64_t> theirs;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("|f") && std::isdigit(static_cast<unsigned char>(line[0]))) {
      theirs.insert(std::stoull(line));
    }
  }
  // TSK counts the clusters past the last whole cluster group as well; compare inside the
  // volume's clusters.
  ASSERT_GT(theirs.size(), 10u);
  EXPECT_EQ(ours, theirs);

  uint64_t end = 0;
  position = UINT64_MAX;
  ASSERT_EQ(engine.NextUnallocatedRun(&position, &length), 1);
  EXPECT_EQ(length, 0u);
  end = position;
  EXPECT_EQ(end, fs::file_size(volume_->image) / 512);
}

TEST_F(FastNtfsImage, ProgressAndCancel) {
  struct Calls {
    std::vector<std::pair<int32_t, int32_t>> seen;  // step, seconds left
    bool cancel = false;
  };
  auto callback = [](void* user, int32_t step, int32_t scale, int32_t seconds_left, uint64_t,
                     uint64_t, uint64_t, int32_t) -> int32_t {
    auto* calls = static_cast<Calls*>(user);
    EXPECT_EQ(scale, 9);
    calls->seen.push_back({step, seconds_left});
    return calls->cancel ? CancelCode : 0;
  };
  {
    Calls calls;
    CFastNtfsRecovery engine(testing::ScratchScanContext());
    ASSERT_EQ(engine.OpenImage(volume_->image.string(), 0), 0);
    engine.SetCallbacks(callback, nullptr, &calls, 9);
    ASSERT_EQ(engine.ScanInto(logs_.string() + "/"), 0);
    ASSERT_FALSE(calls.seen.empty());
    EXPECT_EQ(calls.seen.back().first, 100);
    for (const auto& [step, left] : calls.seen) EXPECT_EQ(left, -1);
  }
  {
    Calls calls;
    calls.cancel = true;
    CFastNtfsRecovery engine(testing::ScratchScanContext());
    ASSERT_EQ(engine.OpenImage(volume_->image.string(), 0), 0);
    engine.SetCallbacks(callback, nullptr, &calls, 9);
    EXPECT_EQ(engine.ScanInto(logs_.string() + "/"), CancelCode);
    EXPECT_EQ(calls.seen.size(), 1u);
  }
}

TEST_F(FastNtfsImage, HostileRecordsAreSkippedOrFlagged) {
  // Learn the record numbers from a clean scan, then damage a copy.
  CFastNtfsRecovery clean(testing::ScratchScanContext());
  ScanImage(clean);
  auto [files, folders] = WalkAll(clean);
  uint32_t small = FindByName(files, "small.txt");
  uint32_t photo = FindByName(files, "photo.jpg");
  uint32_t big = FindByName(files, "big.bin");
  uint32_t deep1 = FindByName(files, "tree/sub/deeper/deep1.txt");
  uint32_t top = FindByName(files, "tree/top.txt");
  uint32_t tree = 0, deeper = 0, holes = 0;
  for (const auto& f : folders) {
    if (f.path == "holes") holes = f.record.start_unit;
    if (f.path == "tree") tree = f.record.start_unit;
    if (f.path == "tree/sub/deeper") deeper = f.record.start_unit;
  }
  ASSERT_TRUE(small && photo && big && deep1 && top && tree && deeper && holes);

  fs::path copy = volume_->work / "hostile.img";
  fs::copy_file(volume_->image, copy, fs::copy_options::overwrite_existing);
  RecordPatcher patch(copy, clean);
  auto put16 = [](std::vector<uint8_t>& r, std::size_t o, uint16_t v) {
    r[o] = v & 0xFF;
    r[o + 1] = v >> 8;
  };
  auto attr_offset = [&](std::vector<uint8_t> r, uint32_t type) -> std::size_t {
    ntfs::ApplyFixup(r);
    auto a = ntfs::FindAttribute(r, type, true);
    return a ? a->offset : 0;
  };
  // First-attribute offset past the record.
  auto r = patch.Read(small);
  put16(r, 0x14, 0x7F0);
  patch.Write(small, r);
  // First attribute of length 0.
  r = patch.Read(photo);
  std::size_t first = r[0x14] | r[0x15] << 8;
  r[first + 4] = r[first + 5] = r[first + 6] = r[first + 7] = 0;
  patch.Write(photo, r);
  // A run list pointing far outside the volume.
  r = patch.Read(big);
  std::size_t data = attr_offset(r, ntfs::kAttrData);
  ASSERT_NE(data, 0u);
  std::size_t runs = data + (r[data + 0x20] | r[data + 0x21] << 8);
  const uint8_t outside[] = {0x41, 0x10, 0x00, 0x00, 0x00, 0x40, 0x00};
  std::copy(std::begin(outside), std::end(outside), r.begin() + runs);
  patch.Write(big, r);
  // A parent loop: the top folder's parent becomes its own grandchild.
  r = patch.Read(tree);
  std::size_t name = attr_offset(r, ntfs::kAttrFileName);
  std::size_t value = name + (r[name + 0x14] | r[name + 0x15] << 8);
  for (int i = 0; i < 4; ++i) r[value + i] = (deeper >> (8 * i)) & 0xFF;
  patch.Write(tree, r);
  // A torn write: the second sector's closing word no longer matches the sequence number.
  r = patch.Read(deep1);
  r[1022] ^= 0xFF;
  patch.Write(deep1, r);
  // The folder of the hole files reused for a plain file.
  r = patch.Read(holes);
  put16(r, 0x16, 0x0001);
  patch.Write(holes, r);

  CFastNtfsRecovery engine(testing::ScratchScanContext());
  ScanImage(engine, copy);
  std::map<uint32_t, Found> after;
  std::vector<ScanRecord> all;
  // The loop leaves the tree unreachable from the root; list every key the scan could use.
  for (uint32_t key : {tree, deeper}) {
    for (uint32_t level = 0; level < 8; ++level) {
      ScanRecord folder = EmptyRecord();
      folder.start_unit = key;
      std::vector<ScanRecord> children;
      engine.ListChildren(&folder, level, children);
      all.insert(all.end(), children.begin(), children.end());
    }
  }
  std::vector<Found> after_folders;
  WalkTree(engine, nullptr, 0, "", after, after_folders);
  for (const auto& r2 : all) {
    const uint32_t number = r2.start_unit;
    if (!r2.IsFolder()) after[number] = {r2, std::string(r2.Name())};
  }
  EXPECT_EQ(after.count(small), 0u);
  EXPECT_EQ(after.count(photo), 0u);
  ASSERT_EQ(after.count(big), 1u);
  // Its data cannot be found: flagged, and nothing from outside the volume is copied.
  EXPECT_EQ(+after[big].record.content_check_passed, 0u);
  fs::path target = volume_->work / "hostile_big.bin";
  engine.Recover(&after[big].record, target.string(), 0);
  EXPECT_EQ(fs::file_size(target), 0u);
  ASSERT_EQ(after.count(deep1), 1u);
  EXPECT_EQ(+after[deep1].record.content_check_passed, 0u);
  EXPECT_EQ(after.count(top), 1u);

  // The hole files now sit in a made-up folder at the root.
  const Found* lost = nullptr;
  for (const auto& f : after_folders) {
    if (f.path == "LostFolder" + std::to_string(holes)) lost = &f;
  }
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(+lost->record.unit_bytes, 0xFFFFFFFFu);
  EXPECT_EQ(+lost->record.content_check_passed, 1u);
  std::vector<ScanRecord> in_lost;
  ASSERT_EQ(engine.ListChildren(&lost->record, 1, in_lost), 0);
  EXPECT_GT(in_lost.size(), 100u);
}

// Geometries beyond the common one: clusters of 128 KiB (stored as 0xF8 for 256 sectors), and
// 4096-byte sectors with 4096-byte records whose update sequence has 8 strides.
TEST(FastNtfsGeometry, LargeClustersAndLargeSectors) {
  if (!HaveNtfsTools()) GTEST_SKIP() << "mkntfs, ntfs-3g (FUSE, root), python3 or TSK missing";
  struct Case {
    const char* name;
    int size_mb, cluster, sector;
    uint32_t sectors_per_cluster, record_size;
    bool tsk_reads_it;  // TSK does not open volumes with clusters above 64 KiB
  } cases[] = {
      {"clusters_128k", 64, 131072, 512, 256, 1024, false},
      {"sectors_4k", 32, 4096, 4096, 1, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v = MakeVolume(c.name, c.size_mb, c.cluster, 0, c.sector);
    ASSERT_TRUE(v.made) << v.log;
    CFastNtfsRecovery engine(testing::ScratchScanContext());
    ASSERT_EQ(engine.OpenImage(v.image.string(), 0), 0);
    EXPECT_EQ(engine.Geometry().bytes_per_sector, static_cast<uint32_t>(c.sector));
    EXPECT_EQ(engine.Geometry().sectors_per_cluster, c.sectors_per_cluster);
    EXPECT_EQ(engine.Geometry().record_size, c.record_size);
    fs::create_directories(v.work / "logs");
    ASSERT_EQ(engine.ScanInto((v.work / "logs").string() + "/"), 0);
    auto [files, folders] = WalkAll(engine);
    if (c.tsk_reads_it) {
      EXPECT_EQ(files.size(), FlsDeletedFiles(v).size());
    }
    for (const auto& name : {"big.bin", "sparse.bin", "small.txt", "tree/sub/deep2.dat"}) {
      uint32_t n = FindByName(files, name);
      ASSERT_NE(n, 0u) << name;
      EXPECT_EQ(+files[n].record.unit_bytes, static_cast<uint32_t>(c.cluster));
      fs::path target = v.work / "out" / std::to_string(n);
      ASSERT_EQ(engine.Recover(&files[n].record, target.string(), 0), 0) << name;
      EXPECT_TRUE(ReadText(target) == ReadText(v.originals / fs::path(name).filename())) << name;
    }
    fs::remove_all(v.work);
  }
}

TEST(FastNtfsOpen, RejectsWhatIsNotNtfs) {
  CFastNtfsRecovery engine(testing::ScratchScanContext());
  EXPECT_NE(engine.OpenSource(MemorySource(std::vector<uint8_t>(8192)), 0, 0), 0);
  EXPECT_NE(engine.OpenSource(MemorySource(std::vector<uint8_t>(1024)), 0, 0), 0);  // short
  // A valid boot sector whose MFT is garbage: opens, scans nothing, ends with 100 %.
  std::vector<uint8_t> bytes(1 << 20);
  bytes[0x0B] = 0x00;
  bytes[0x0C] = 0x02;
  bytes[0x0D] = 8;
  bytes[0x30] = 4;
  ASSERT_EQ(engine.OpenSource(MemorySource(bytes), 0, 0), 0);
  EXPECT_TRUE(engine.MftRuns().empty());
  int32_t last = -1;
  engine.SetCallbacks(
      [](void* user, int32_t step, int32_t, int32_t, uint64_t, uint64_t, uint64_t, int32_t) {
        *static_cast<int32_t*>(user) = step;
        return 0;
      },
      nullptr, &last, 100);
  fs::path logs = fs::path(KELDRIN_BINARY_DIR) / "ntfs_fixtures" / "empty_logs";
  fs::create_directories(logs);
  EXPECT_EQ(engine.ScanInto(logs.string() + "/"), 0);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(engine.GetRecordCount(), 0u);
  uint64_t position = 5, length = 9;
  EXPECT_EQ(engine.NextUnallocatedRun(&position, &length), 1);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace keldrin
