#include "fat/fast_fat_recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/extraction.h"
#include "core/file_category.h"
#include "core/scan_history_index.h"
#include "core/status.h"
#include "tests/support/fat_image.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FreshFolder;
using testing::OutputOf;
using testing::PatternBytes;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::WriteFileBytes;

bool HaveFatTools() {
  return testing::HaveTools({"mkfs.vfat", "mcopy", "mmd", "mdel", "mdeltree", "fls"});
}

// Every test gets its own data folder, so scan logs and preview files never reach the real one.
class FatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ScanHistoryIndex::ResetShared();
  }
  void TearDown() override {
    ScanHistoryIndex::ResetShared();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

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

// A volume with deletions of every kind. Returns the original bytes of each deleted file by
// the path fls gives it, normalised.
struct Volume {
  std::string image;
  std::map<std::string, std::vector<uint8_t>> deleted;  // intact deleted files
  std::string overwritten;                              // deleted photo whose clusters were reused
};

Volume MakeVolume(const std::string& dir, int fat_bits) {
  Volume v;
  v.image = dir + "/vol.img";
  fs::create_directories(dir + "/src");
  auto put = [&](const std::string& name, std::vector<uint8_t> bytes) {
    WriteFileBytes(dir + "/src/" + name, bytes);
    return bytes;
  };
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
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
  EXPECT_EQ(RunIn(dir, script.str()), 0);
  // A folder with enough long names to span several clusters, deletions in the later ones.
  std::ostringstream big;
  for (int i = 0; i < 60; ++i) {
    std::string name = "long file name number " + std::to_string(i) + ".txt";
    auto bytes = put(name, PatternBytes(600 + i, 100 + i));
    big << " " << Quote("src/" + name);
    if (i == 3 || i == 30 || i == 55 || i == 59) v.deleted["big/" + name] = bytes;
  }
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
  // FAT32 volumes remember where the last allocation ended; forgetting it makes the next file
  // land in the freed clusters of photo.jpg, as FAT16 does anyway.
  if (fat_bits == 32) {
    EXPECT_EQ(
        RunIn(dir, "printf '\\377\\377\\377\\377' | dd of=" + img + " bs=1 seek=1004 conv=notrunc"),
        0);
  }
  EXPECT_EQ(RunIn(dir, "mcopy -i " + img + " src/filler.bin ::/later/"), 0);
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

class FatVolumeTest : public FatTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatVolumeTest, FindsWhatSleuthKitFindsAndRecoversItByteForByte) {
  if (!HaveFatTools()) GTEST_SKIP() << "mkfs.vfat, mtools or fls missing";
  Volume vol = MakeVolume(dir_, GetParam());
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(vol.image, 'F'), 0);
  EXPECT_EQ(engine.Geometry().fat32, GetParam() == 32);
  ASSERT_EQ(engine.Scan(nullptr), 0);

  std::set<std::string> ours;
  std::map<std::string, ScanRecord> by_path;
  std::set<std::string> folders;
  for (const ScanRecord& r : AllRecords(engine)) {
    EXPECT_EQ(r.engine_kind, 1u);
    EXPECT_EQ(r.drive_letter, 'F');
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
  EXPECT_EQ(by_path[vol.overwritten].content_check_passed, 0u);
  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListChildren(nullptr, 0, root), 0);
  for (const auto& r : root) EXPECT_NE(Normalise(std::string(r.Name())), "_hoto.jpg");

  for (const auto& [path, bytes] : vol.deleted) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.count(path));
    EXPECT_EQ(by_path[path].content_check_passed, 1u);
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

}  // namespace
}  // namespace keldrin
