// The deep scan: the sector dispatch on hand-made pieces, and the whole driver on FAT volumes
// filled by mtools and then reformatted with mkfs.vfat, stopped and resumed.
#include "deep/professional_recovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/status.h"
#include "core/file_category.h"
#include "core/scan_history_index.h"
#include "deep/sector_dispatch.h"
#include "engines/engine_factory.h"
#include "tests/support/carvable_files.h"
#include "tests/support/data_home_test.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/ntfs_images.h"

namespace keldrin {
namespace {

using testing::DataHomeTest;
using testing::HaveTools;
using testing::MakePng;
using testing::PatternBytes;
using testing::Quote;
using testing::RunIn;
using testing::WriteFileBytes;

// Records every call; the carver claims `carve_sectors` at the sectors listed in carve_at.
class FakeTarget : public DispatchTarget {
 public:
  std::vector<std::string> calls;
  std::map<uint64_t, uint64_t> carve_at;
  uint64_t cancel_at = UINT64_MAX;
  bool read_ahead_ok = true;
  std::vector<uint8_t> medium;  // what ReadAhead returns, from sector 0

  void FileRecord(const uint8_t*, std::size_t length, uint64_t sector) override {
    calls.push_back("record " + std::to_string(sector) + " " + std::to_string(length));
  }
  void FolderStart(const uint8_t*, uint64_t sector) override {
    calls.push_back("dots " + std::to_string(sector));
  }
  void DirectorySector(const uint8_t*, uint64_t sector) override {
    calls.push_back("dir " + std::to_string(sector));
  }
  int32_t Carve(const uint8_t*, uint64_t sector, uint64_t* advance) override {
    if (sector == cancel_at) return CancelCode;
    auto it = carve_at.find(sector);
    if (it == carve_at.end()) return kStatusBadArgument;
    calls.push_back("carve " + std::to_string(sector));
    *advance = it->second;
    return kStatusOk;
  }
  bool ReadAhead(uint64_t sector, std::size_t bytes, uint8_t* out) override {
    calls.push_back("reread " + std::to_string(sector));
    if (!read_ahead_ok || (sector + 2) * 512 > medium.size()) return false;
    std::fill(out, out + bytes, 0);
    std::memcpy(out, medium.data() + sector * 512, 1024);
    return true;
  }
};

void PutFileRecord(uint8_t* at, uint16_t flags) {
  std::memcpy(at, "FILE", 4);
  const uint32_t in_use = 400, allocated = 1024;
  std::memcpy(at + 0x18, &in_use, 4);
  std::memcpy(at + 0x1C, &allocated, 4);
  std::memcpy(at + 0x16, &flags, 2);
  at[0x30] = 0x12;
  at[0x31] = 0x34;
  at[0x1FE] = 0x12;
  at[0x1FF] = 0x34;
}

// Sectors 0..7 of a folder: "." and ".." entries.
void PutDotPair(uint8_t* at) {
  std::memcpy(at, ".          ", 11);
  at[11] = 0x10;
  std::memcpy(at + 32, "..         ", 11);
  at[32 + 11] = 0x10;
  at[26] = 5;
}

TEST(SectorDispatch, FirstTestThatTakesASectorWins) {
  std::vector<uint8_t> piece(16 * 512, 0);
  PutFileRecord(&piece[2 * 512], 0x0001);  // a file record: two sectors, the second still offered
  PutFileRecord(&piece[6 * 512], 0x0003);  // a folder record: handed to nobody
  PutDotPair(&piece[9 * 512]);
  FakeTarget target;
  SectorDispatcher dispatcher(512);
  target.carve_at = {{1003, 1}, {1007, 1}, {1011, 3}};
  DispatchResult r = dispatcher.Dispatch(target, piece.data(), piece.size(), 1000);
  EXPECT_EQ(r.overshoot, 0);
  EXPECT_EQ(r.status, 0);
  // Sector numbers are absolute; the carved file at 1011 covers 1012 and 1013.
  const std::vector<std::string> expected = {"record 1002 1024", "carve 1003", "carve 1007",
                                             "dots 1009", "carve 1011"};
  EXPECT_EQ(target.calls, expected);
}

// A folder inside a carved file's extent (a fragmented file measured as one run) still reaches
// the folder tests; nothing inside the extent is carved again, and the piece is read to its end.
TEST(SectorDispatch, FoldersInsideACarvedFileAreStillOffered) {
  std::vector<uint8_t> first(8 * 512, 0), second(8 * 512, 0);
  PutDotPair(&first[5 * 512]);
  PutDotPair(&second[2 * 512]);
  for (bool inside : {false, true}) {
    FakeTarget target;
    target.carve_at = {{1001, 12}, {1004, 1}, {1014, 1}};
    SectorDispatcher dispatcher(512);
    dispatcher.SetSearchInsideCarved(inside);
    DispatchResult r = dispatcher.Dispatch(target, first.data(), first.size(), 1000);
    std::vector<std::string> expected = {"carve 1001"};
    if (inside) {
      EXPECT_EQ(r.overshoot, 0);
      dispatcher.Dispatch(target, second.data(), second.size(), 1008);
      expected.insert(expected.end(), {"dots 1005", "dots 1010", "carve 1014"});
    } else {
      EXPECT_EQ(r.overshoot, 5);  // the caller steps over 1008..1012 unread
    }
    EXPECT_EQ(target.calls, expected) << inside;
  }
}

TEST(SectorDispatch, OvershootAndEarlyEnd) {
  std::vector<uint8_t> piece(128 * 512, 0);
  SectorDispatcher dispatcher(512);
  struct Case {
    std::map<uint64_t, uint64_t> carve_at;
    uint64_t cancel_at;
    int64_t overshoot;
    int32_t status;
  };
  const Case cases[] = {
      {{{120, 18}}, UINT64_MAX, 10, 0},  // ends 10 sectors past the piece
      {{{127, 1}}, UINT64_MAX, 0, 0},    // ends exactly at the piece's end
      {{{10, 200}}, UINT64_MAX, 82, 0},  // jumps over the whole rest and beyond
      {{{5, 3}}, 40, -88, CancelCode},   // stopped at sector 40: 88 not examined
      {{}, 0, -128, CancelCode},         // stopped at the first sector
  };
  for (const Case& c : cases) {
    FakeTarget target;
    target.carve_at = c.carve_at;
    target.cancel_at = c.cancel_at;
    DispatchResult r = dispatcher.Dispatch(target, piece.data(), piece.size(), 0);
    EXPECT_EQ(r.overshoot, c.overshoot);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(SectorDispatch, RecordAcrossThePieceEndIsReadAgain) {
  std::vector<uint8_t> medium(8 * 512, 0);
  PutFileRecord(&medium[3 * 512], 0x0001);
  SectorDispatcher dispatcher(512);
  for (bool readable : {true, false}) {
    FakeTarget target;
    target.medium = medium;
    target.read_ahead_ok = readable;
    // The piece holds sectors 0..3: the record's second sector is outside it.
    dispatcher.Dispatch(target, medium.data(), 4 * 512, 0);
    std::vector<std::string> expected = {"reread 3"};
    if (readable) expected.push_back("record 3 1024");
    EXPECT_EQ(target.calls, expected);
  }
}

TEST(SectorDispatch, RecordTestNeedsEveryField) {
  SectorDispatcher small(512), large(4096);
  std::vector<uint8_t> s(4096, 0);
  PutFileRecord(s.data(), 1);
  EXPECT_TRUE(small.LooksLikeFileRecord(s.data(), s.size()));
  EXPECT_FALSE(large.LooksLikeFileRecord(s.data(), s.size()));  // 4 KiB sectors want 4 KiB records
  auto broken = s;
  broken[0x1FF] ^= 1;  // update sequence check fails
  EXPECT_FALSE(small.LooksLikeFileRecord(broken.data(), broken.size()));
  broken = s;
  broken[0x19] = 0x08;  // bytes in use 2192 > 1024
  EXPECT_FALSE(small.LooksLikeFileRecord(broken.data(), broken.size()));
  EXPECT_FALSE(small.LooksLikeFileRecord(s.data(), 511));
}

using RecordKey = std::tuple<uint32_t, std::string, uint64_t, uint64_t, std::string>;
using Records = std::multiset<RecordKey>;

// Every record of the engine with its folder path, walking the merged tree; a record listed
// twice is there twice.
Records AllRecords(IFileRecoveryParse& engine) {
  Records out;
  std::vector<std::pair<ScanRecord, uint32_t>> todo;
  std::vector<ScanRecord> root;
  engine.ListChildren(nullptr, 0, root);
  for (const ScanRecord& r : root) todo.push_back({r, 1});
  for (std::size_t i = 0; i < todo.size() && i < 100000; ++i) {
    const auto [r, level] = todo[i];
    std::string path;
    engine.GetFullPath(&r, path);
    // Copied first: the record is packed, and the tuple would bind references into it.
    const uint32_t kind = r.engine_kind;
    const uint64_t location = r.location, size = r.size;
    out.insert({kind, std::string(r.Name()), location, size, path});
    if (!r.IsFolder()) continue;
    std::vector<ScanRecord> children;
    engine.ListChildren(&r, level, children);
    for (const ScanRecord& c : children) todo.push_back({c, level + 1});
  }
  return out;
}

// Name and folder path of every record.
std::multiset<std::string> Names(const Records& records) {
  std::multiset<std::string> out;
  for (const auto& k : records) out.insert(std::get<4>(k) + std::get<1>(k));
  return out;
}

// The carved records with where they start and their size.
Records Carved(const Records& records) {
  Records out;
  for (const auto& k : records) {
    if (std::get<0>(k) == static_cast<uint32_t>(EngineKind::kFileType)) out.insert(k);
  }
  return out;
}

bool HasFile(const Records& records, const std::string& name, const std::string& path_tail) {
  return std::any_of(records.begin(), records.end(), [&](const RecordKey& k) {
    return std::get<1>(k) == name && std::get<4>(k).ends_with(path_tail);
  });
}

struct StopAt {
  int32_t percent;
  int calls = 0;
};

int32_t StopCallback(void* user, int32_t step, int32_t scale, int32_t, uint64_t, uint64_t, uint64_t,
                     int32_t) {
  auto* stop = static_cast<StopAt*>(user);
  ++stop->calls;
  return scale == 90 && step - 10 >= stop->percent ? CancelCode : 0;
}

class DeepScanTest : public DataHomeTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mmd"})) GTEST_SKIP() << "dosfstools/mtools missing";
    DataHomeTest::SetUp();
  }

  // A volume filled with folders, files and pictures, then formatted again over them.
  std::string MakeReformatted(const std::string& name) {
    const int fat_bits = GetParam();
    const std::string img = dir_ + "/" + name;
    std::filesystem::create_directories(dir_ + "/src/Photos/Trip");
    std::filesystem::create_directories(dir_ + "/src/Work");
    for (int i = 0; i < 12; ++i) {
      WriteFileBytes(dir_ + "/src/Photos/Trip/pic" + std::to_string(i) + ".png",
                     MakePng(3000 + 700 * i, i + 1));
      WriteFileBytes(dir_ + "/src/Work/data" + std::to_string(i) + ".bin",
                     PatternBytes(5000 + 300 * i, 100 + i));
    }
    WriteFileBytes(dir_ + "/src/Photos/cover.png", MakePng(20000, 77));
    const std::string mkfs =
        "mkfs.vfat -F " + std::to_string(fat_bits) + " " + Quote(img) + " >/dev/null";
    const std::string size = fat_bits == 32 ? "48M" : "16M";
    EXPECT_EQ(
        RunIn(dir_, "truncate -s " + size + " " + Quote(img) + " && " + mkfs + " && mcopy -s -i " +
                        Quote(img) + " src/Photos src/Work ::/ && " + mkfs),
        0);
    return img;
  }

  // Starts the scan of img again, as the next start of the program would: it continues the
  // saved scan and ends with the results of the uninterrupted one.
  void ExpectContinuedLike(const std::string& img, const Records& whole) {
    scan_->Reload();
    auto engine = Open(img);
    ASSERT_TRUE(engine->Resumed());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    const Records again = AllRecords(*engine);
    EXPECT_EQ(Carved(again), Carved(whole));
    EXPECT_EQ(Names(again), Names(whole));
  }

  std::unique_ptr<CProfessionalRecovery> Open(const std::string& img) {
    auto engine = CreateEngineForImage(Context(), img, 0, true);
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    EXPECT_NE(deep, nullptr);
    if (!deep) return nullptr;
    engine.release();
    return std::unique_ptr<CProfessionalRecovery>(deep);
  }
};

TEST_P(DeepScanTest, ReformattedVolumeStoppedResumedAndReloaded) {
  const std::string whole_img = MakeReformatted("whole.img");
  const std::string split_img = dir_ + "/split.img";
  std::filesystem::copy_file(whole_img, split_img);

  // Uninterrupted.
  Records whole;
  uint64_t whole_read = 0;
  {
    auto engine = Open(whole_img);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->Resumed());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    whole = AllRecords(*engine);
    whole_read = engine->SectorsRead();
  }
  // Names and folders come back from the surviving directories.
  EXPECT_TRUE(HasFile(whole, "pic3.png", "Trip/"));
  EXPECT_TRUE(HasFile(whole, "data11.bin", ""));
  EXPECT_TRUE(HasFile(whole, "cover.png", ""));

  // Stopped at about 40 %, then continued.
  uint64_t first_read = 0;
  {
    auto engine = Open(split_img);
    StopAt stop{40};
    engine->SetCallbacks(StopCallback, nullptr, &stop, 100);
    ASSERT_EQ(engine->Scan(nullptr), CancelCode);
    first_read = engine->SectorsRead();
    EXPECT_GT(first_read, 0u);
    EXPECT_LT(first_read, whole_read);
  }
  scan_->Reload();
  {
    auto engine = Open(split_img);
    EXPECT_TRUE(engine->Resumed());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    // The second run read only what the first had not.
    EXPECT_LE(first_read + engine->SectorsRead(), whole_read + 256);
    EXPECT_GE(first_read + engine->SectorsRead(), whole_read);
    Records split = AllRecords(*engine);
    // Carved files and rebuilt files alike: the same results as the uninterrupted scan, none
    // lost and none twice.
    EXPECT_EQ(Names(split), Names(whole));
    EXPECT_EQ(Carved(split), Carved(whole));
  }
  // A finished scan started again reads nothing and reloads everything.
  scan_->Reload();
  {
    auto engine = Open(split_img);
    EXPECT_TRUE(engine->Resumed());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_EQ(engine->SectorsRead(), 0u);
    EXPECT_EQ(Names(AllRecords(*engine)), Names(whole));
  }
  // A changed image is scanned anew, in a new folder.
  scan_->Reload();
  std::filesystem::last_write_time(
      split_img, std::filesystem::last_write_time(split_img) + std::chrono::hours(1));
  {
    auto engine = Open(split_img);
    EXPECT_FALSE(engine->Resumed());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_EQ(engine->SectorsRead(), whole_read);
  }
}

// A medium held in memory is scanned as its image file is: the same files, rebuilt and carved.
TEST_P(DeepScanTest, MediumInMemoryScansLikeItsImageFile) {
  const std::string img = MakeReformatted("card.img");
  Records from_file;
  {
    auto engine = Open(img);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    from_file = AllRecords(*engine);
  }
  auto engine =
      CreateEngineForMedium(Context(), MemorySource(testing::ReadFileBytes(img)), 0, true);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  const Records in_memory = AllRecords(*engine);
  EXPECT_FALSE(Carved(in_memory).empty());
  EXPECT_EQ(Names(in_memory), Names(from_file));
  EXPECT_EQ(Carved(in_memory), Carved(from_file));
}

TEST_P(DeepScanTest, CarvedCopiesOfListedFilesAreSearchedOnce) {
  const std::string img = MakeReformatted("card.img");
  auto engine = Open(img);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  std::vector<ScanRecord> found;
  EXPECT_EQ(engine->SearchByType("*.png", found), 1);
  // Every picture once: 12 in Trip and the cover, whether rebuilt by name or carved.
  EXPECT_EQ(found.size(), 13u);
  std::vector<ScanRecord> root;
  engine->ListChildren(nullptr, 0, root);
  EXPECT_TRUE(std::is_sorted(root.begin(), root.end(), RecordLess));
  // Routing: a rebuilt file reads back through its own engine.
  auto it = std::find_if(found.begin(), found.end(),
                         [](const ScanRecord& r) { return r.Name() == "cover.png"; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->Kind(), EngineKind::kProfessionalFat);
  std::vector<uint8_t> buffer(64);
  uint64_t size = buffer.size();
  std::string temp;
  ASSERT_EQ(engine->ReadForPreview(&*it, temp, buffer.data(), &size, nullptr, nullptr), 0);
  EXPECT_TRUE(!temp.empty() || (size >= 8 && buffer[1] == 'P'));
}

// A process that ends without a stop (killed, power lost) leaves the position of its last save:
// the continued scan ends with the same results as an uninterrupted one, none lost or doubled.
TEST_P(DeepScanTest, KilledScanKeepsCarvedFilesOnce) {
  const std::string whole_img = MakeReformatted("whole.img");
  const std::string killed_img = dir_ + "/killed.img";
  std::filesystem::copy_file(whole_img, killed_img);
  Records whole;
  {
    auto engine = Open(whole_img);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    whole = AllRecords(*engine);
  }
  ASSERT_FALSE(Carved(whole).empty());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    scan_->SetCheckpoint({.interval_ms = 1});
    auto engine = Open(killed_img);
    engine->SetCallbacks(
        [](void*, int32_t step, int32_t scale, int32_t, uint64_t, uint64_t, uint64_t,
           int32_t) -> int32_t {
          if (scale == 90 && step - 10 >= 40) _exit(0);  // no stop, no flush: as if killed
          return 0;
        },
        nullptr, nullptr, 100);
    engine->Scan(nullptr);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  scan_->Reload();
  ScanHistoryRecord saved{};
  ASSERT_TRUE(History().FindByImage(killed_img, &saved));
  EXPECT_GT(uint64_t{saved.resume_extent_done}, 0u);
  ExpectContinuedLike(killed_img, whole);
  // The continued scan stopped cleanly: a further start reloads the same results.
  scan_->Reload();
  auto engine = Open(killed_img);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_EQ(engine->SectorsRead(), 0u);
  EXPECT_EQ(Names(AllRecords(*engine)), Names(whole));
}

// A process that ended after its last save but before it cleared its pass marker: the position
// says finished, and the rebuilders' logs made again from the start hold what they held. Also
// without a file system (boot sectors wiped), where the pass reads the medium whole.
TEST_P(DeepScanTest, FinishedScanWithOpenPassMarkerKeepsRebuiltFiles) {
  for (bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "boot sectors wiped" : "reformatted");
    const std::string img = MakeReformatted(wiped ? "wiped.img" : "card.img");
    if (wiped) {
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      const std::vector<char> zeros(16 * 512, 0);
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    Records whole;
    std::string folder;
    {
      auto engine = Open(img);
      ASSERT_EQ(engine->Scan(nullptr), 0);
      EXPECT_EQ(engine->BitmapMode(), !wiped);
      whole = AllRecords(*engine);
      folder = History().CurrentFolder();
    }
    ASSERT_TRUE(HasFile(whole, "pic3.png", "Trip/"));
    std::ofstream(folder + ".pass_open").put('\n');
    ExpectContinuedLike(img, whole);
    scan_->Reload();
  }
}

// A process killed while it rewrote a log's companion leaves the temporary copy beside it; the
// next start must reopen the log itself, not the copy (which would start an empty log). The
// carver's log is renamed until the folder lists its copy first, whatever the file system's
// listing order.
TEST_P(DeepScanTest, LeftoverCompanionCopyIsNotTakenForTheLog) {
  const std::string img = MakeReformatted("card.img");
  Records whole;
  std::string folder;
  {
    auto engine = Open(img);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    whole = AllRecords(*engine);
    folder = History().CurrentFolder();
  }
  ASSERT_FALSE(Carved(whole).empty());
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("File_Type_") && !name.ends_with("_Relation") &&
        !name.ends_with("_DirInfo")) {
      log = name;
    }
  }
  ASSERT_FALSE(log.empty());
  bool copy_first = false;
  for (int n = 0; n < 200 && !copy_first; ++n) {
    const std::string renamed = "File_Type_0_" + std::to_string(n);
    for (const char* part : {"", "_Relation", "_DirInfo"}) {
      std::filesystem::rename(folder + log + part, folder + renamed + part);
    }
    if (n > 0) std::filesystem::remove(folder + log + "_Relation.tmp");
    log = renamed;
    std::ofstream(folder + log + "_Relation.tmp") << " | 0 - [1,";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name == log) break;
      copy_first = copy_first || name == log + "_Relation.tmp";
    }
  }
  ASSERT_TRUE(copy_first);
  ExpectContinuedLike(img, whole);
}

INSTANTIATE_TEST_SUITE_P(Fat, DeepScanTest, ::testing::Values(16, 32),
                         [](const auto& info) { return "Fat" + std::to_string(info.param); });

class DeepNtfsTest : public DataHomeTest {};
using DeepOtherTest = DataHomeTest;

// The ext engine lists nothing and has no allocation map: the whole medium is read and carved.
TEST_F(DeepOtherTest, VolumeWithoutAllocationMapIsReadWhole) {
  if (!HaveTools({"mke2fs"})) GTEST_SKIP() << "e2fsprogs missing";
  const std::string img = dir_ + "/ext.img";
  ASSERT_EQ(RunIn(dir_, "truncate -s 8M ext.img && mke2fs -q -F ext.img"), 0);
  const auto png = MakePng(12000, 5);
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 << 20);
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  auto engine = CreateEngineForImage(Context(), img, 0, true);
  ASSERT_TRUE(engine);
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_NE(deep, nullptr);
  ASSERT_NE(deep->FastEngine(), nullptr);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_FALSE(deep->BitmapMode());
  EXPECT_EQ(deep->SectorsRead(), 16384u);
  std::vector<ScanRecord> root;
  engine->ListChildren(nullptr, 0, root);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(uint64_t{root[0].location}, 8192u);
  EXPECT_EQ(uint64_t{root[0].size}, png.size());
}

// An NTFS volume filled through ntfs-3g and then quick-formatted: the old file records lie in
// what the new volume calls free space, and bring back names, folders and data.
TEST_F(DeepNtfsTest, QuickFormattedVolumeComesBackByName) {
  if (!testing::HaveNtfsTools()) GTEST_SKIP() << "mkntfs, ntfs-3g or FUSE missing";
  const std::string img = dir_ + "/ntfs.img";
  const std::string mnt = dir_ + "/mnt";
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(dir_ + "/orig");
  for (int i = 0; i < 6; ++i) {
    WriteFileBytes(dir_ + "/orig/p" + std::to_string(i) + ".png", MakePng(6000 + 900 * i, 40 + i));
    WriteFileBytes(dir_ + "/orig/d" + std::to_string(i) + ".bin", PatternBytes(9000 + i, 60 + i));
  }
  const std::string mkfs = "mkntfs -q -F -Q " + Quote(img) + " >/dev/null 2>&1";
  ASSERT_TRUE(testing::RunTool(
      "truncate -s 32M " + Quote(img) + " && " + mkfs + " && ntfs-3g " + Quote(img) + " " +
      Quote(mnt) + " && mkdir -p " + Quote(mnt + "/Photos/Trip") + " " + Quote(mnt + "/Work") +
      " && cp " + Quote(dir_) + "/orig/*.png " + Quote(mnt + "/Photos/Trip/") + " && cp " +
      Quote(dir_) + "/orig/*.bin " + Quote(mnt + "/Work/") + "; umount " + Quote(mnt) + " && " +
      mkfs));
  auto engine = CreateEngineForImage(Context(), img, 0, true);
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_NE(deep, nullptr);
  EXPECT_TRUE(deep->BitmapMode());
  EXPECT_LT(deep->SectorsRead(), 65536u);  // the new volume's own clusters are not read
  const Records all = AllRecords(*engine);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(HasFile(all, "p" + std::to_string(i) + ".png", "Photos/Trip/")) << i;
    EXPECT_TRUE(HasFile(all, "d" + std::to_string(i) + ".bin", "Work/")) << i;
  }
  // The pictures are also carved; the category search shows each once, by name.
  std::vector<ScanRecord> pictures;
  engine->SearchByType("*.png", pictures);
  ASSERT_EQ(pictures.size(), 6u);
  for (const ScanRecord& r : pictures) EXPECT_EQ(r.Kind(), EngineKind::kProfessionalNtfs);
  const std::string out = dir_ + "/p3.png";
  auto it = std::find_if(pictures.begin(), pictures.end(),
                         [](const ScanRecord& r) { return r.Name() == "p3.png"; });
  ASSERT_NE(it, pictures.end());
  ASSERT_EQ(engine->Recover(&*it, out, 0), 0);
  EXPECT_EQ(testing::ReadFileBytes(out), MakePng(6000 + 900 * 3, 43));
}

}  // namespace
}  // namespace keldrin
