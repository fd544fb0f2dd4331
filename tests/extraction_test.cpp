/*
 * Tests RecordExtractor against FakeHost, an in-memory engine that serves each record's data one
 * unit at a time and lists folders by (start unit, level). Each test builds ScanRecords with the
 * File and Folder helpers and runs Recover or ReadForPreview into a folder named after the test.
 * It then checks the bytes written, the file times, the returned status and the progress calls
 * that Reports collects. SetUp registers Reports::Copy as the copy callback before any Recover
 * call, and TearDown deletes the folder. FolderTree adds a small record tree for folder walks,
 * cancelling and name cleaning.
 */
#include "core/extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "base/status.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/small_tmpfs.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// What a write into a full file system fails with (ENOSPC).
constexpr int32_t kNoSpaceStatus = 28;

// An engine whose records live in memory: a record's data is keyed by its start unit, folders
// list children by (start unit, level).
class FakeHost : public ExtractionHost {
 public:
  // A start unit that is missing from this map gives the reader a null pointer, so every unit it
  // reads is all zeros.
  std::map<uint32_t, std::vector<uint8_t>> data;
  // Keyed by the folder's start unit and the level passed to ListFolder. A pair that is not
  // present leaves out unchanged, and the call still returns 0.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<ScanRecord>> children;
  // Every ListFolder call is appended in order, so tests can check which folders a walk opened and
  // at which level.
  std::vector<std::pair<std::string, uint32_t>> listed;  // folder name, level asked
  uint32_t fail_unit = UINT32_MAX;                       // reads of this start unit fail

  class Reader : public RecordUnitReader {
   public:
    Reader(const std::vector<uint8_t>* bytes, uint32_t unit, bool fail)
        : bytes_(bytes), unit_(unit), fail_(fail) {}
    // Each successful call fills and reports exactly unit_ bytes, even past the end of the data.
    // For example, 1300 bytes in 512-byte units read as 512, 512, then 276 data bytes and 236
    // zeros. A failing reader returns kStatusReadFailed with got set to 0 on every call.
    int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override {
      *got = 0;
      if (fail_) return kStatusReadFailed;
      // Past the end the medium goes on with zeros, as a cluster's slack does.
      std::memset(buffer, 0, unit_);
      if (bytes_ && at_ < bytes_->size()) {
        std::size_t n = std::min<std::size_t>(unit_, bytes_->size() - at_);
        std::memcpy(buffer, bytes_->data() + at_, n);
      }
      // The offset advances by a whole unit even after a short copy, so any later call yields only
      // zeros.
      at_ += unit_;
      *got = unit_;
      return 0;
    }

   private:
    const std::vector<uint8_t>* bytes_;
    uint32_t unit_;
    bool fail_;
    std::size_t at_ = 0;
  };

  // Every call returns a new reader starting at offset 0. The reader keeps a pointer into the data
  // map entry rather than a copy of it.
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& r) override {
    // Packed fields do not bind to references (make_unique forwards): copy them.
    const uint32_t unit = r.start_unit;
    const uint32_t unit_bytes = r.unit_bytes;
    auto it = data.find(unit);
    return std::make_unique<Reader>(it == data.end() ? nullptr : &it->second, unit_bytes,
                                    unit == fail_unit);
  }
  int32_t ListFolder(const ScanRecord& folder, uint32_t level,
                     std::vector<ScanRecord>& out) override {
    listed.emplace_back(std::string(folder.Name()), level);
    const uint32_t unit = folder.start_unit;
    auto it = children.find({unit, level});
    if (it != children.end()) out = it->second;
    return 0;
  }
};

// Builds a plain file record. unit_bytes defaults to 512, which sets both the read size and how
// many progress reports a copy makes.
ScanRecord File(const std::string& name, uint32_t unit, uint64_t size, uint32_t unit_bytes = 512) {
  ScanRecord r = EmptyRecord();
  r.SetName(name);
  r.start_unit = unit;
  r.size = size;
  r.unit_bytes = unit_bytes;
  return r;
}

// A folder is a zero-size File record with is_folder set.
ScanRecord Folder(const std::string& name, uint32_t unit) {
  ScanRecord r = File(name, unit, 0);
  r.is_folder = 1;
  return r;
}

struct Report {
  int32_t percent;
  int32_t status;
  std::string path;
};

struct Reports {
  std::vector<Report> calls;
  int32_t answer = 0;
  // With stop_after = 1, the first call returns answer and the second returns CancelCode, because
  // calls.size() is then 2 > 1. Every later call also cancels.
  int stop_after = -1;  // answer CancelCode on this call (0-based)
  // Copy-progress callback. It asserts the scale is always 100 and records the path, which the
  // tests compare with the target.
  static int32_t Copy(void* user, int32_t percent, int32_t hundred, int32_t status,
                      const char* path) {
    auto* self = static_cast<Reports*>(user);
    EXPECT_EQ(hundred, 100);
    self->calls.push_back({percent, status, path});
    if (self->stop_after >= 0 && static_cast<int>(self->calls.size()) > self->stop_after) {
      return CancelCode;
    }
    return self->answer;
  }
  // Preview-progress callback. It takes no path, so the recorded path stays empty.
  static int32_t Percent(void* user, int32_t percent, int32_t status) {
    auto* self = static_cast<Reports*>(user);
    self->calls.push_back({percent, status, ""});
    return self->answer;
  }
};

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    extractor_.SetCopyProgress(&Reports::Copy, &reports_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  FakeHost host_;
  Reports reports_;
  // Declared after host_ and reports_, so both are built before the extractor that refers to them
  // and destroyed after it.
  RecordExtractor extractor_{host_};
};

TEST_F(ExtractionTest, FileOverALongerOneHoldsExactlyTheRecoveredBytes) {
  host_.data[7] = PatternBytes(1300, 1);
  std::string target = dir_ + "/a/b/x.bin";
  fs::create_directories(dir_ + "/a/b");
  // The target already holds 5000 bytes. Comparing it afterwards with the 1300 recovered bytes
  // shows the old tail does not survive.
  WriteFileBytes(target, PatternBytes(5000, 9));
  ScanRecord r = File("x.bin", 7, 1300);
  ASSERT_EQ(extractor_.Recover(&r, target, 0), 0);
  EXPECT_EQ(ReadFileBytes(target), host_.data[7]);
  // One report per unit, ending at 100 % with status 0.
  ASSERT_EQ(reports_.calls.size(), 3u);
  // The first report comes after one 512-byte unit of 1300 bytes: 512 * 100 / 1300 = 39.38, shown
  // as 39. Three units give three reports.
  EXPECT_EQ(reports_.calls[0].percent, 39);
  EXPECT_EQ(reports_.calls.back().percent, 100);
  EXPECT_EQ(reports_.calls.back().status, 0);
  EXPECT_EQ(reports_.calls.back().path, target);
}

// Recovered files carry their record's times: NTFS and exFAT count in UTC, FAT entries and
// carved files' own dates are local clock readings; an unknown time leaves the copy's own.
TEST_F(ExtractionTest, RecoveredFilesTakeTheirRecordsTimes) {
  // 2019-07-14 15:22:30 and 2019-07-15 00:00:00 as FILETIMEs (seconds since 1601 * 10^7).
  constexpr uint64_t kModified = 13207591350ULL * 10000000ULL;
  constexpr uint64_t kAccessed = 13207622400ULL * 10000000ULL;
  // These are the FILETIME seconds minus the 11644473600 seconds between 1601 and 1970. For
  // example, 13207591350 - 11644473600 = 1563117750.
  constexpr int64_t kModifiedUnix = 1563117750, kAccessedUnix = 1563148800;
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);  // two hours ahead of UTC in July
  tzset();
  struct Case {
    EngineKind kind;
    uint64_t modified, accessed;
    // FAT and carved times are Berlin wall-clock readings (UTC+2 in July). The real instant is
    // therefore 7200 s before the same reading taken as UTC.
    int64_t shift;  // seconds the stored instant lies before the UTC reading
  };
  const Case cases[] = {
      {EngineKind::kFastNtfs, kModified, kAccessed, 0},
      {EngineKind::kProfessionalExfat, kModified, 0, 0},
      {EngineKind::kFastFat, kModified, kAccessed, 7200},
      {EngineKind::kFileType, kModified, 0, 7200},
      {EngineKind::kFileType, 0, 0, 0},
  };
  host_.data[7] = PatternBytes(700, 3);
  int n = 0;
  for (const Case& c : cases) {
    ScanRecord r = File("t.bin", 7, 700);
    r.engine_kind = static_cast<uint32_t>(c.kind);
    r.modified = c.modified;
    r.accessed = c.accessed;
    const std::string target = dir_ + "/t" + std::to_string(n++) + ".bin";
    // Taken before Recover, so a time the record leaves unknown must come out no earlier than
    // this.
    const int64_t before = static_cast<int64_t>(time(nullptr));
    ASSERT_EQ(extractor_.Recover(&r, target, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    if (c.modified == 0) {
      EXPECT_GE(st.st_mtime, before);
    } else {
      EXPECT_EQ(st.st_mtime, kModifiedUnix - c.shift) << target;
    }
    if (c.accessed != 0) EXPECT_EQ(st.st_atime, kAccessedUnix - c.shift) << target;
    if (c.accessed == 0) EXPECT_GE(st.st_atime, before) << target;
  }
  // Restores the earlier zone, or removes TZ if none was set, so later tests use the process's own
  // local time.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ExtractionTest, FileStatusesAndReports) {
  struct Case {
    const char* name;
    ScanRecord record;
    int32_t status;
    std::size_t reports;
    bool kept;  // a file that could not be copied completely must not stay behind
  };
  // Only bad.bin starts at unit 5, so only its reads fail.
  host_.fail_unit = 5;
  // An empty file gets a single 100 % report and is kept. A unit of 104857601 bytes (100 MiB + 1)
  // and a failing read each give one report and leave no file.
  const Case cases[] = {
      {"empty file", File("empty.txt", 3, 0), 0, 1, true},
      {"unit above 100 MiB", File("huge.bin", 3, 10, 104857601), kStatusUnitTooLarge, 1, false},
      {"unreadable data", File("bad.bin", 5, 2000), kStatusReadFailed, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.calls.clear();
    std::string target = dir_ + "/" + std::string(c.record.Name());
    EXPECT_EQ(extractor_.Recover(&c.record, target, 0), c.status);
    ASSERT_EQ(reports_.calls.size(), c.reports);
    EXPECT_EQ(reports_.calls.back().percent, 100);
    EXPECT_EQ(reports_.calls.back().status, c.status);
    EXPECT_EQ(fs::exists(target), c.kept);
  }
  // A folder that cannot be made (a file holds its name) fails the file with a report too.
  reports_.calls.clear();
  ScanRecord blocked = File("x.bin", 3, 0);
  // The first case left empty.txt as a regular file, so the folder this path needs cannot be
  // created.
  const std::string target = dir_ + "/empty.txt/x.bin";
  const int32_t status = extractor_.Recover(&blocked, target, 0);
  EXPECT_NE(status, 0);
  ASSERT_EQ(reports_.calls.size(), 1u);
  EXPECT_EQ(reports_.calls[0].percent, 100);
  EXPECT_EQ(reports_.calls[0].status, status);
  EXPECT_EQ(reports_.calls[0].path, target);
  EXPECT_EQ(extractor_.Recover(nullptr, dir_ + "/x", 0), kStatusBadArgument);
}

TEST_F(ExtractionTest, AStoppedCopyLeavesNoPartFileAndACompleteOneStays) {
  host_.data[7] = PatternBytes(3000, 5);
  ScanRecord r = File("x.bin", 7, 3000);
  std::string target = dir_ + "/x.bin";
  // 3000 bytes in 512-byte units take six reads. The second report cancels the copy, and the
  // partial file must be removed.
  reports_.stop_after = 1;
  EXPECT_EQ(extractor_.Recover(&r, target, 0), CancelCode);
  EXPECT_FALSE(fs::exists(target));
  // A stop asked for at the 100 % report comes after the file was closed: the file is whole.
  reports_.calls.clear();
  // Reads end at 5 * 512 + 440 bytes. The sixth report, index 5, is the 100 % one and comes after
  // the file is complete.
  reports_.stop_after = 5;
  EXPECT_EQ(extractor_.Recover(&r, target, 0), CancelCode);
  EXPECT_EQ(reports_.calls.size(), 6u);
  EXPECT_EQ(ReadFileBytes(target), host_.data[7]);
}

// A destination that fills up for real: each file either arrives whole or is reported failed
// with the system's reason and leaves nothing behind, which frees the room for later files.
TEST_F(ExtractionTest, FullDestinationKeepsOnlyWholeFiles) {
  testing::SmallTmpfs small(dir_ + "/small", 20);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  host_.data[1] = PatternBytes(6000, 1);
  host_.data[2] = PatternBytes(40000, 2);
  host_.data[3] = PatternBytes(7000, 3);
  // Per expected, a.bin and c.bin fit but big.bin does not. c.bin succeeds only because big.bin's
  // partial file was removed.
  const ScanRecord files[] = {File("a.bin", 1, 6000, 4096), File("big.bin", 2, 40000, 4096),
                              File("c.bin", 3, 7000, 4096)};
  const int32_t expected[] = {0, kNoSpaceStatus, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i].Name());
    reports_.calls.clear();
    std::string target = dir_ + "/small/" + std::string(files[i].Name());
    EXPECT_EQ(extractor_.Recover(&files[i], target, 0), expected[i]);
    ASSERT_FALSE(reports_.calls.empty());
    EXPECT_EQ(reports_.calls.back().percent, 100);
    EXPECT_EQ(reports_.calls.back().status, expected[i]);
    EXPECT_EQ(reports_.calls.back().path, target);
    if (expected[i] == 0) {
      const uint32_t unit = files[i].start_unit;  // a packed field binds to no reference
      EXPECT_EQ(ReadFileBytes(target), host_.data[unit]);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // The status is the system errno, so StatusText gives the system's message for it.
  EXPECT_EQ(StatusText(kNoSpaceStatus), "No space left on device");
}

// root/ holds a.txt, a failing bad.bin and folder inner/, which holds deep.txt.
class FolderTree : public ExtractionTest {
 protected:
  void SetUp() override {
    ExtractionTest::SetUp();
    host_.data[10] = PatternBytes(100, 2);
    host_.data[11] = PatternBytes(3000, 3);
    host_.fail_unit = 12;
    root_ = Folder("root", 1);
    // bad.bin uses the failing unit 12. The children of inner are keyed at level 2: each step
    // deeper raises the level passed to ListFolder by one.
    host_.children[{1, 1}] = {File("a.txt", 10, 100), File("bad.bin", 12, 10), Folder("inner", 2)};
    host_.children[{2, 2}] = {File("deep.txt", 11, 3000)};
    dest_ = dir_ + "/out/root";
    // Separator count of the folder above the destination, passed as Recover's third argument for
    // folder records.
    base_ = CountPathSeparators(dir_ + "/out");
  }
  ScanRecord root_;
  std::string dest_;
  int32_t base_ = 0;
};

TEST_F(FolderTree, ChildFoldersAreCopiedWithTheirLevels) {
  // The walk goes on past a failing file; the result is the last file's.
  EXPECT_EQ(extractor_.Recover(&root_, dest_ + "/", base_), 0);
  EXPECT_EQ(ReadFileBytes(dest_ + "/a.txt"), host_.data[10]);
  EXPECT_EQ(ReadFileBytes(dest_ + "/inner/deep.txt"), host_.data[11]);
  EXPECT_EQ(host_.listed,
            (std::vector<std::pair<std::string, uint32_t>>{{"root", 1}, {"inner", 2}}));
  bool bad_reported = false;
  for (const auto& r : reports_.calls) {
    if (r.path == dest_ + "/bad.bin") bad_reported = r.percent == 100 && r.status == 30;
  }
  EXPECT_TRUE(bad_reported);
}

TEST_F(FolderTree, CancelAbandonsTheRestOfTheWalk) {
  // The first report cancels, so only root is listed and inner is never opened.
  reports_.stop_after = 0;
  EXPECT_EQ(extractor_.Recover(&root_, dest_, base_), CancelCode);
  EXPECT_FALSE(fs::exists(dest_ + "/inner/deep.txt"));
  EXPECT_EQ(host_.listed.size(), 1u);
}

TEST_F(FolderTree, NamesFromTheMediumStayInsideTheDestination) {
  // A '/' inside a name becomes '_', and a name of exactly ".." gets a leading '_', so nothing is
  // written above dest_.
  host_.children[{1, 1}] = {File("../escape.txt", 10, 100), Folder("..", 2)};
  EXPECT_EQ(extractor_.Recover(&root_, dest_, base_), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/out/escape.txt"));
  EXPECT_TRUE(fs::exists(dest_ + "/.._escape.txt"));
  EXPECT_TRUE(fs::exists(dest_ + "/_../deep.txt"));
}

TEST_F(ExtractionTest, PreviewGoesToANamedFileOrTheBuffer) {
  host_.data[4] = PatternBytes(2000, 4);
  struct Case {
    const char* name;
    const char* file;  // empty: buffer mode
  };
  // Audio and video names go to tmp.avi regardless of extension case, a JPG to tmp.jpg, and a pdf
  // keeps its own name. Text and extensionless names use the buffer.
  const Case cases[] = {{"clip.mp3", "tmp.avi"},     {"movie.MP4", "tmp.avi"},
                        {"IMG_0001.JPG", "tmp.jpg"}, {"report.pdf", "report.pdf"},
                        {"notes.txt", ""},           {"readme", ""}};
  std::string folder = dir_ + "/ScanLog/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRecord r = File(c.name, 4, 2000);
    // The 1500-byte buffer is smaller than the 2000-byte record. Buffer mode fills it and leaves
    // size at 1500, while file mode sets size to 0.
    std::vector<uint8_t> buffer(1500, 0xAA);
    uint64_t size = buffer.size();
    std::string temp;
    Reports progress;
    ASSERT_EQ(extractor_.ReadForPreview(&r, folder, temp, buffer.data(), &size, &Reports::Percent,
                                        &progress),
              0);
    EXPECT_EQ(progress.calls.back().percent, 100);
    if (*c.file) {
      EXPECT_EQ(temp, folder + c.file);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(ReadFileBytes(temp), host_.data[4]);
    } else {
      EXPECT_TRUE(temp.empty());
      ASSERT_EQ(size, 1500u);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), host_.data[4].begin()));
    }
  }
  // Each '/' in the record name becomes '_', so the preview file stays inside the folder.
  EXPECT_EQ(PreviewFileName(File("a/../../x.pdf", 1, 1)), "a_.._.._x.pdf");
}

TEST_F(ExtractionTest, FailedPreviewLeavesNoFile) {
  host_.fail_unit = 4;
  ScanRecord r = File("clip.mp3", 4, 2000);
  uint64_t size = 0;
  std::string temp;
  EXPECT_EQ(extractor_.ReadForPreview(&r, dir_, temp, nullptr, &size, nullptr, nullptr),
            kStatusReadFailed);
  // The failed read must not leave a tmp.avi behind.
  EXPECT_FALSE(fs::exists(dir_ + "/tmp.avi"));
  EXPECT_EQ(extractor_.ReadForPreview(nullptr, dir_, temp, nullptr, &size, nullptr, nullptr),
            kStatusBadArgument);
}

TEST(ExtractionPaths, SeparatorCountIgnoresALastCharacter) {
  EXPECT_EQ(CountPathSeparators("/a/b"), 2);
  // The final character is not counted, so "/a/b/" gives 2, the same as "/a/b".
  EXPECT_EQ(CountPathSeparators("/a/b/"), 2);
  EXPECT_EQ(CountPathSeparators(""), 0);
}

}  // namespace
}  // namespace keldrin
