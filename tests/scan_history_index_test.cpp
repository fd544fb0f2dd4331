/*
 * Checks the scan history index against its file format: an 8-byte last-folder number, then
 * fixed-size ScanHistoryRecord blocks, saved through a ".tmp" copy that is renamed into place.
 * Helpers build that file byte by byte, so each test can seed the "config" file, open a
 * ScanHistoryIndex on the ScanLog folder and check what it loads, saves, finds or deletes. The
 * fixture swaps in a fake fingerprint provider whose free-byte count a test can change. Records
 * count as stale when that count, or an image file's time, no longer matches. A numbered folder is
 * deleted only when it sits directly in the ScanLog folder.
 */
#include "core/scan_history_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/program_scan_context.h"
#include "platform/platform.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Free-byte count the fake provider reports; SetUp resets it to 1000, and a test changes it to
// make a stored disk record look stale.
uint64_t g_free_bytes = 0;
uint64_t FakeFreeBytes(int32_t, uint64_t, uint16_t) { return g_free_bytes; }

// The raw 8 bytes of the number in host byte order, matching the header the index writes.
std::string Header(uint64_t last_folder) {
  return std::string(reinterpret_cast<const char*>(&last_folder), sizeof last_folder);
}

// The record is zeroed first, so every field not set here reads as zero and the copied UTF-16 path
// ends with a zero terminator.
std::string RecordBytes(int32_t disk, uint64_t first_sector, const std::string& folder) {
  ScanHistoryRecord r;
  std::memset(&r, 0, sizeof r);
  r.disk_number = disk;
  r.first_sector = first_sector;
  std::u16string wide = platform::Utf8ToUtf16(folder);
  std::copy(wide.begin(), wide.end(), r.folder_path);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

class ScanHistoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_free_bytes = 1000;
    SetVolumeFingerprintProvider(FakeFreeBytes);
  }
  // Passing nullptr puts back the default provider, so the fake does not leak into later tests.
  void TearDown() override { SetVolumeFingerprintProvider(nullptr); }

  std::string Log() const { return FolderOf(dir_); }
  std::string Config() const { return Log() + "config"; }
  TempDir dir_;
};

TEST_F(ScanHistoryIndexTest, LoadsWholeRecordsOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t last_folder;
    std::size_t records;
  };
  const std::string one = RecordBytes(3, 2048, Log() + "4/");
  // The last case keeps only the first 500 bytes of the second record; a loader that kept partial
  // blocks would report 2 records instead of 1.
  const Case kCases[] = {
      {"header only", Header(9), 9, 0},
      {"shorter than the header", "abc", 0, 0},
      {"empty", "", 0, 0},
      {"two records", Header(5) + one + one, 5, 2},
      {"partial trailing block", Header(5) + one + one.substr(0, 500), 5, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(Config(), c.bytes);
    ScanHistoryIndex index(Log());
    EXPECT_EQ(index.LastFolderNumber(), c.last_folder);
    ASSERT_EQ(index.Records().size(), c.records);
    if (c.records) {
      EXPECT_EQ(index.Records()[0].first_sector, 2048u);
    }
  }
}

// A first save ended before its rename: a whole copy becomes the index; one torn in the middle
// of writing is dropped, since the folder number it holds belongs to no record.
TEST_F(ScanHistoryIndexTest, FinishesAnInterruptedSave) {
  const std::string whole = Header(7) + RecordBytes(1, 63, Log() + "7/");
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "whole");
    fs::remove(Config());
    // Half the bytes plus one ends inside the record, so the header's folder 7 is present but no
    // record names it.
    WriteText(Config() + ".tmp", torn ? whole.substr(0, whole.size() / 2 + 1) : whole);
    ScanHistoryIndex index(Log());
    EXPECT_EQ(index.LastFolderNumber(), torn ? 0u : 7u);
    EXPECT_EQ(index.Records().size(), torn ? 0u : 1u);
    EXPECT_EQ(fs::exists(Config()), !torn);
    EXPECT_FALSE(fs::exists(Config() + ".tmp"));
  }
}

TEST_F(ScanHistoryIndexTest, UpdateSavesTheExactLayoutAndFindsTheDiskAgain) {
  ScanHistoryIndex index(Log());
  index.NextFolder();
  const std::string folder = index.CurrentFolder();
  EXPECT_EQ(folder, Log() + "1/");
  // Both updates name the same disk, first sector and size, so the second replaces the first
  // record; the file below holds one record, 8 + 1120 bytes.
  ASSERT_EQ(index.Update(0, 2, 2048, 1'000'000, {10, 20, 5, 400, 12}, folder, ""), 0);
  ASSERT_EQ(index.Update(0, 2, 2048, 1'000'000, {11, 21, 6, 401, 13}, folder, ""), 0);

  const std::string bytes = ReadText(Config());
  ASSERT_EQ(bytes.size(), 8u + 1120u);
  EXPECT_EQ(bytes.substr(0, 8), Header(1));
  ScanHistoryRecord r;
  std::memcpy(&r, bytes.data() + 8, sizeof r);
  EXPECT_EQ(r.disk_number, 2);
  EXPECT_EQ(r.sector_count, 1'000'000u);
  // The stored resume values come from the second update: 11 is the first of {11, 21, 6, 401, 13},
  // 13 the last and 401 the fourth.
  EXPECT_EQ(r.resume_extent_offset, 11u);
  EXPECT_EQ(r.resume_files_found, 13u);
  // The provider's 1000 is stored with the record and later compared to decide whether the disk
  // has changed.
  EXPECT_EQ(r.free_bytes, 1000u);
  EXPECT_EQ(r.image_path[0], u'\0');
  EXPECT_EQ(platform::Utf16ToUtf8(r.folder_path), folder);
  EXPECT_FALSE(fs::exists(Config() + ".tmp"));

  ScanHistoryIndex reloaded(Log());
  ScanHistoryRecord found;
  ASSERT_TRUE(reloaded.FindByDisk(2, 2048, 1'000'000, 0, &found));
  EXPECT_EQ(found.resume_total_done, 401u);
  // A successful FindByDisk makes the record's folder the current one.
  EXPECT_EQ(reloaded.CurrentFolder(), folder);
  EXPECT_FALSE(reloaded.FindByDisk(2, 4096, 1'000'000, 0, &found));
  EXPECT_EQ(reloaded.CurrentFolder(), Log() + "1/");  // LastFolderNumber's folder

  // A scan of the same disk that went on in another folder: the record names the new folder.
  reloaded.NextFolder();
  ASSERT_EQ(reloaded.Update(0, 2, 2048, 1'000'000, {0, 0, 0, 9, 1}, Log() + "2/", ""), 0);
  ScanHistoryIndex again(Log());
  ASSERT_TRUE(again.FindByDisk(2, 2048, 1'000'000, 0, &found));
  EXPECT_EQ(again.Records().size(), 1u);
  EXPECT_EQ(again.CurrentFolder(), Log() + "2/");
}

// A medium that changed since its scan loses its record and its scan folder.
TEST_F(ScanHistoryIndexTest, StaleRecordsAreDroppedWithTheirFolders) {
  TempDir images;
  const std::string image = FolderOf(images) + "card.img";
  WriteText(image, std::string(4096, 'i'));

  struct Case {
    const char* name;
    bool is_image;
  };
  for (const Case& c :
       {Case{"disk, free bytes changed", false}, Case{"image, file time changed", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(Config());
    ScanHistoryIndex index(Log());
    index.NextFolder();
    const std::string folder = index.CurrentFolder();
    fs::create_directories(folder);
    WriteText(folder + "Fast_1", "log");
    // The folder gets a file so the test proves the stale record's folder is deleted with its
    // contents, not only when empty.
    ASSERT_EQ(index.Update(0, 1, 0, 8192, {}, folder, c.is_image ? image : ""), 0);
    auto find = [&] {
      return c.is_image ? index.FindByImage(image, nullptr)
                        : index.FindByDisk(1, 0, 8192, 0, nullptr);
    };
    ASSERT_TRUE(find());
    if (c.is_image) {
      fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
    } else {
      g_free_bytes = 999;
    }
    EXPECT_FALSE(find());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(index.Records().empty());
    // Losing the record does not roll back NextFolder: the current folder is still the numbered
    // one just created.
    EXPECT_EQ(index.CurrentFolder(), folder);  // not found: the newest numbered folder
    g_free_bytes = 1000;
  }
}

TEST_F(ScanHistoryIndexTest, NextFolderAndRemoveDeleteOnlyScanFolders) {
  // The header says 9 while the record names folder 10, so NextFolder must pick 10 and clear that
  // folder and its record instead of reusing them.
  WriteText(Config(), Header(9) + RecordBytes(0, 0, Log() + "10/"));
  fs::create_directories(Log() + "10/old");
  ScanHistoryIndex index(Log());
  index.NextFolder();
  EXPECT_EQ(index.LastFolderNumber(), 10u);
  EXPECT_EQ(index.CurrentFolder(), Log() + "10/");
  EXPECT_FALSE(fs::exists(Log() + "10"));
  EXPECT_TRUE(index.Records().empty());

  fs::create_directories(Log() + "12/x");
  index.Remove(Log() + "12/");  // no record: the folder still goes
  EXPECT_FALSE(fs::exists(Log() + "12"));

  // A damaged index may name any folder; nothing outside the ScanLog folder is deleted.
  TempDir outside;
  fs::create_directories(FolderOf(outside) + "keep");
  for (const std::string& path :
       {FolderOf(outside) + "keep/", Log(), Log() + "../", Log() + "a/b/"}) {
    index.Remove(path);
  }
  EXPECT_TRUE(fs::exists(FolderOf(outside) + "keep"));
  EXPECT_TRUE(fs::exists(Log()));
}

TEST_F(ScanHistoryIndexTest, FailedSaveLeavesTheIndex) {
  ScanHistoryIndex index(Log());
  ASSERT_EQ(index.Update(0, 1, 0, 10, {}, Log() + "1/", ""), 0);
  const std::string before = ReadText(Config());
  // A directory where the temporary file must be written makes the save fail before any rename, so
  // the old index must stay byte for byte.
  fs::create_directory(Config() + ".tmp");  // in the way, as a full disk would be
  EXPECT_NE(index.Update(0, 2, 0, 10, {}, Log() + "2/", ""), 0);
  EXPECT_EQ(ReadText(Config()), before);
}

TEST(ScanHistoryIndexShared, ProgramsIndexLivesBelowTheUserDataFolder) {
  TempDir home;
  ASSERT_EQ(setenv("KELDRIN_DATA_HOME", home.path().c_str(), 1), 0);
  // Reset before and after so the shared context reads the new KELDRIN_DATA_HOME and no later test
  // sees this temporary home.
  ResetProgramScanContext();
  EXPECT_EQ(ProgramScanContext().ScanLogFolder(), FolderOf(home) + "Norvenda Keldrin/ScanLog/");
  EXPECT_EQ(ProgramScanContext().ScanFolder(), FolderOf(home) + "Norvenda Keldrin/ScanLog/0/");
  ResetProgramScanContext();
  unsetenv("KELDRIN_DATA_HOME");
}

}  // namespace
}  // namespace keldrin
