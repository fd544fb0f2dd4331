/*
 * Tests that copy sectors of a source into an image file, along with the helpers around that copy,
 * against in-memory, faulty and real block-device sources. Each test gets a fresh temporary folder
 * from the fixture. Progress reports go through a plain callback into a Recorder, which can also
 * drive a fake clock and ask for cancellation. The later tests shell out to losetup, dmsetup,
 * mkfs.vfat, mtools, sfdisk, FUSE and the built keldrin program, and each one skips itself when
 * its tool or its permissions are missing.
 */
#include "storage/image_copy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/status.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;

// Byte i is i*13 plus its sector index. 512*13 = 6656 = 26*256, so i*13 alone would repeat every
// sector; adding i>>9 makes sector 1 start at 1 instead of 0, so a shifted or misplaced sector
// shows up in comparisons.
std::vector<uint8_t> Pattern(std::size_t sectors) {
  std::vector<uint8_t> v(sectors * 512);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  return v;
}

// Sizes the buffer from the file's size and reads the whole file in one call.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::error_code ec;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(fs::file_size(p, ec)));
  std::ifstream(p, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on.
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// std::system returns a wait status, and the shell's exit code sits in bits 8 to 15. For example,
// 1024 gives 4. Both output streams are discarded.
int Shell(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc == -1 ? -1 : (rc >> 8) & 0xff;  // the shell's exit status
}

// `command -v` exits 0 only when the name resolves to a command.
bool HaveTool(const std::string& name) { return Shell("command -v " + name) == 0; }

// A read-only loop device over file; empty where that is not permitted (not root).
std::string AttachLoop(const std::string& file) {
  std::string loop;
  // `-f --show` takes the first free loop device and prints its path, and `-r` attaches it
  // read-only. Errors are silenced, so a failure leaves loop empty.
  if (FILE* p = popen(("losetup -f --show -r " + file + " 2>/dev/null").c_str(), "r")) {
    char line[256] = {};
    if (fgets(line, sizeof line, p)) loop = line;
    pclose(p);
  }
  // Drops the newline that fgets keeps, so the path can be used in further commands.
  if (!loop.empty() && loop.back() == '\n') loop.pop_back();
  return loop;
}

// A fresh folder per test.
class ImageCopy : public ::testing::Test {
 protected:
  // The test name plus a random number keeps concurrent runs apart; remove_all clears anything
  // left by an earlier run with the same name.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("keldrin_image_copy_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// One progress report as the callback received it, with percent already derived from step and
// scale.
struct Report {
  int32_t percent, seconds_left;
  uint64_t current, total, found;
};

// Collects every report of one copy. The default cancel_at_percent of 1000 lies above the 100 that
// a finished copy reports in these tests, so no copy is cancelled unless a test lowers it.
struct Recorder {
  std::vector<Report> reports;
  int32_t cancel_at_percent = 1000;
  uint64_t* fake_ms = nullptr;  // advanced by each report when set
  uint64_t ms_per_report = 0;

  // Static with a void* self, so it can be stored as the request's plain function pointer;
  // user_data carries the Recorder back in.
  static int32_t OnProgress(void* self, int32_t step, int32_t scale, int32_t seconds_left,
                            uint64_t current, uint64_t total, uint64_t found, int32_t) {
    auto* r = static_cast<Recorder*>(self);
    // Percent is step*scale/100 in integer arithmetic, so any remainder is dropped.
    r->reports.push_back({step * scale / 100, seconds_left, current, total, found});
    // Each report moves the fake clock on by ms_per_report, so the time seen by the copy advances
    // only between reports.
    if (r->fake_ms) *r->fake_ms += r->ms_per_report;
    // Returning CancelCode asks the copy to stop; the cancellation test expects the copy to return
    // that same code.
    return step * scale / 100 >= r->cancel_at_percent ? CancelCode : 0;
  }
  // The request points back at this Recorder, so the Recorder must outlive the copy that uses the
  // request.
  ImageCopyRequest Request() {
    ImageCopyRequest q;
    q.progress = &Recorder::OnProgress;
    q.user_data = this;
    return q;
  }
};

// The no-op deleter lets FaultySource hold the backend without owning it; s must outlive the
// returned pointer.
std::shared_ptr<SectorBackend> Borrow(SectorSource& s) {
  return std::shared_ptr<SectorBackend>(s.backend(), [](SectorBackend*) {});
}

TEST_F(ImageCopy, PartitionOf100SectorsIsOneChunkAndOneReport) {
  auto bytes = Pattern(300);
  auto source = MemorySource(bytes);
  Recorder rec;
  auto request = rec.Request();
  request.first_sector = 50;
  request.sector_count = 100;
  ImageCopyResult result;
  ASSERT_EQ(CopySectorsToImage(source, Path("part.img"), request, &result), kStatusOk);
  auto image = ReadFile(Path("part.img"));
  // 100 sectors * 512 = 51200 bytes, taken from source sector 50 onward.
  ASSERT_EQ(image.size(), 51200u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 50 * 512));
  // 100 sectors fit within one 128-sector chunk, so the single report is also the final one.
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].percent, 100);
  EXPECT_EQ(rec.reports[0].current, 100u);
  EXPECT_EQ(rec.reports[0].total, 100u);
  EXPECT_EQ(result.sectors_written, 100u);
  // No sector failed, so no unreadable-sector map is written beside the image.
  EXPECT_FALSE(fs::exists(UnreadableMapPath(Path("part.img"))));
}

TEST_F(ImageCopy, WholeSourceReportsEveryChunkUpTo100) {
  // 1000 = 7*128 + 104, which gives 8 chunks and therefore 8 reports.
  auto bytes = Pattern(1000);  // 7 full chunks of 128 sectors and a short one
  auto source = MemorySource(bytes);
  Recorder rec;
  ASSERT_EQ(CopySectorsToImage(source, Path("disk.img"), rec.Request()), kStatusOk);
  EXPECT_EQ(ReadFile(Path("disk.img")), bytes);
  ASSERT_EQ(rec.reports.size(), 8u);
  for (std::size_t i = 1; i < rec.reports.size(); ++i) {
    EXPECT_GT(rec.reports[i].current, rec.reports[i - 1].current);
  }
  EXPECT_EQ(rec.reports.back().current, 1000u);
  EXPECT_EQ(rec.reports.back().percent, 100);
}

TEST_F(ImageCopy, CancelKeepsTheSectorsCopiedSoFar) {
  // 1280 = 10*128, so each chunk adds 10 percent, and the report after the fourth chunk reaches 40
  // and cancels.
  auto bytes = Pattern(1280);  // ten chunks
  auto source = MemorySource(bytes);
  Recorder rec;
  rec.cancel_at_percent = 40;
  ImageCopyResult result;
  EXPECT_EQ(CopySectorsToImage(source, Path("cut.img"), rec.Request(), &result), CancelCode);
  auto image = ReadFile(Path("cut.img"));
  // Four chunks of 128 sectors: 512 sectors, or 262144 bytes. Nothing after the cancelled report
  // is written.
  ASSERT_EQ(image.size(), 4u * 128 * 512);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin()));
  EXPECT_EQ(result.sectors_written, 512u);
  EXPECT_EQ(rec.reports.back().percent, 40);
}

TEST_F(ImageCopy, OverwritingALargerImageGivesExactlyTheNewSize) {
  // A 900-sector file of 0xEE plus a stale map; the 200-sector copy must truncate the old bytes
  // and remove the map.
  WriteFile(Path("old.img"), std::vector<uint8_t>(512 * 900, 0xEE));
  std::ofstream(UnreadableMapPath(Path("old.img"))) << "5 1\n";
  auto bytes = Pattern(200);
  auto source = MemorySource(bytes);
  ASSERT_EQ(CopySectorsToImage(source, Path("old.img"), {}), kStatusOk);
  EXPECT_EQ(ReadFile(Path("old.img")), bytes);
  // The old map described the old image.
  EXPECT_FALSE(fs::exists(UnreadableMapPath(Path("old.img"))));
}

TEST_F(ImageCopy, RefusedJobsLeaveAnExistingOutputAlone) {
  auto source = MemorySource(Pattern(100));
  WriteFile(Path("keep.img"), std::vector<uint8_t>(4096, 0x11));
  struct Case {
    const char* name;
    uint64_t first, count;
  };
  // On a 100-sector source: 100 starts past the last sector, 90+11 = 101 runs one past the end,
  // and 1 + UINT64_MAX wraps to 0 in uint64_t arithmetic, yet must still be refused.
  for (const Case& c : {Case{"starts past the end", 100, 0}, Case{"runs past the end", 90, 11},
                        Case{"count wraps", 1, UINT64_MAX}}) {
    SCOPED_TRACE(c.name);
    ImageCopyRequest request;
    request.first_sector = c.first;
    request.sector_count = c.count;
    EXPECT_EQ(CopySectorsToImage(source, Path("keep.img"), request), kStatusBadArgument);
    // Each refusal comes before the output is opened for writing, so the earlier 4096-byte file
    // keeps its size.
    EXPECT_EQ(fs::file_size(Path("keep.img")), 4096u);
  }
  // A folder, or a device, is never taken as the image to write.
  fs::create_directories(Path("folder.img"));
  EXPECT_NE(CopySectorsToImage(source, Path("folder.img"), {}), kStatusOk);
  if (fs::exists("/dev/null")) {
    // /dev/null is a character device, and the copy refuses it as an argument error.
    EXPECT_EQ(CopySectorsToImage(source, "/dev/null", {}), kStatusBadArgument);
  }
  EXPECT_NE(CopySectorsToImage(source, Path("no/such/folder/x.img"), {}), kStatusOk);
}

TEST_F(ImageCopy, TimeLeftWaitsFiveSecondsAndIsRecomputedAtMostEveryFive) {
  auto bytes = Pattern(128 * 20);
  auto source = MemorySource(bytes);
  uint64_t now = 0;
  Recorder rec;
  rec.fake_ms = &now;
  rec.ms_per_report = 1500;
  auto request = rec.Request();
  request.clock = [&now] { return now; };
  ASSERT_EQ(CopySectorsToImage(source, Path("t.img"), request), kStatusOk);
  // 128*20 sectors make 20 chunks, one report each, 1.5 fake seconds apart.
  ASSERT_EQ(rec.reports.size(), 20u);
  // Reports come at 0, 1.5, 3, 4.5 s (no estimate yet), 6 s (first), 7.5 .. 10.5 (kept), 12 s.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rec.reports[i].seconds_left, -1) << i;
  // At 6 s, 5 chunks are done at 5/6 chunk per second: 15 chunks left take 18 s.
  EXPECT_EQ(rec.reports[4].seconds_left, 18);
  // Reports at 7.5, 9 and 10.5 s fall within five seconds of the 6 s estimate, so they repeat 18
  // without recomputing.
  for (int i = 5; i < 8; ++i) EXPECT_EQ(rec.reports[i].seconds_left, 18) << i;
  EXPECT_EQ(rec.reports[8].seconds_left, 14);  // 9 chunks at 12 s: 11 left take 14.7 s
}

// A disk read that touches a bad sector fails as a whole and delivers nothing, unlike the
// FaultySource, which hands over the bytes before the bad range.
class WholeReadFails final : public SectorBackend {
 public:
  // Keeps a raw pointer to the inner backend, so the SectorSource it came from must outlive this
  // object.
  WholeReadFails(SectorSource& inner, std::vector<BadRange> bad)
      : inner_(inner.backend()), bad_(std::move(bad)) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    for (const auto& r : bad_) {
      // A half-open overlap test. With a bad range at byte 153600, length 512, a 65536-byte read
      // at 131072 fails because 153600 < 196608 and 154112 > 131072.
      if (r.first_byte < offset + n && r.first_byte + r.length > offset) {
        *got = 0;
        return 5;  // EIO
      }
    }
    // Reads that touch no bad range go straight to the inner backend.
    return inner_->ReadAt(buffer, n, offset, got);
  }
  uint64_t SizeBytes() const override { return inner_->SizeBytes(); }

 private:
  SectorBackend* inner_;
  std::vector<BadRange> bad_;
};

TEST_F(ImageCopy, FirstUnreadableSectorStopsTheCopyAfterTheGoodOnes) {
  auto bytes = Pattern(600);
  auto mem = MemorySource(bytes);
  const std::vector<BadRange> bad = {{300 * 512, 512}};
  // partial hands over the bytes before a bad range; whole fails the entire read. Both must stop
  // at exactly sector 300 of chunk 256..383.
  auto partial = FaultySource(Borrow(mem), bad);
  SectorSource whole(std::make_shared<WholeReadFails>(mem, bad), 600);
  // Both runs write the same path, so the second run also checks that the first image is replaced.
  for (SectorSource* source : {&partial, &whole}) {
    ImageCopyResult result;
    EXPECT_EQ(CopySectorsToImage(*source, Path("stop.img"), {}, &result), kStatusReadFailed);
    auto image = ReadFile(Path("stop.img"));
    ASSERT_EQ(image.size(), 300u * 512);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin()));
    EXPECT_EQ(result.sectors_written, 300u);
    // The default policy stops at the first bad sector instead of skipping it, so no map is
    // written.
    EXPECT_FALSE(fs::exists(UnreadableMapPath(Path("stop.img"))));
  }
}

TEST_F(ImageCopy, SkipBadWritesZerosAndAMapOfTheUnreadableRanges) {
  auto bytes = Pattern(600);
  auto mem = MemorySource(bytes);
  // Three bad sectors in one chunk, one range straddling two chunks, and the very last sector.
  const std::vector<BadRange> bad = {
      {300 * 512, 3 * 512}, {383 * 512 + 100, 600}, {599 * 512, 512}};
  auto partial = FaultySource(Borrow(mem), bad);
  SectorSource whole(std::make_shared<WholeReadFails>(mem, bad), 600);
  for (SectorSource* source : {&partial, &whole}) {
    Recorder rec;
    auto request = rec.Request();
    request.first_sector = 10;  // image sectors are counted from the first copied one
    request.bad_sectors = BadSectorPolicy::kSkip;
    ImageCopyResult result;
    ASSERT_EQ(CopySectorsToImage(*source, Path("rescued.img"), request, &result), kStatusOk);
    auto image = ReadFile(Path("rescued.img"));
    ASSERT_EQ(image.size(), 590u * 512);
    // Source sectors minus the first copied sector 10: 300..302 become 290 and 3, 383..384 become
    // 373 and 2, and 599 becomes 589 and 1.
    const std::vector<SectorRange> expected = {{290, 3}, {373, 2}, {589, 1}};
    EXPECT_EQ(result.unreadable, expected);
    EXPECT_EQ(result.unreadable_sectors, 6u);
    EXPECT_EQ(rec.reports.back().found, 6u);
    for (uint64_t s = 0; s < 590; ++s) {
      bool is_bad = (s >= 290 && s < 293) || s == 373 || s == 374 || s == 589;
      auto at = image.begin() + static_cast<std::ptrdiff_t>(s * 512);
      bool same = is_bad ? std::all_of(at, at + 512, [](uint8_t b) { return b == 0; })
                         : std::equal(at, at + 512,
                                      bytes.begin() + static_cast<std::ptrdiff_t>((s + 10) * 512));
      ASSERT_TRUE(same) << "sector " << s;
    }
    ASSERT_EQ(result.map_path, UnreadableMapPath(Path("rescued.img")));
    std::string map = ReadText(result.map_path);
    std::string ranges;
    std::istringstream lines(map);
    for (std::string line; std::getline(lines, line);) {
      // Lines starting with '#' are header comments in the map; only the range lines are compared.
      if (!line.empty() && line[0] != '#') ranges += line + ";";
    }
    EXPECT_EQ(ranges, "290 3;373 2;589 1;");
    EXPECT_NE(map.find("source sector 10"), std::string::npos);
  }
}

TEST_F(ImageCopy, DamagedChunksAreReReadThroughTheSectorSource) {
  // The copy's source fails whole 64 KiB reads around sector 300; the sector reads come from a
  // source that can read it, as the uncached descriptor of a device often can.
  auto bytes = Pattern(600);
  auto mem = MemorySource(bytes);
  SectorSource whole(std::make_shared<WholeReadFails>(mem, std::vector<BadRange>{{300 * 512, 512}}),
                     600);
  ImageCopyRequest request;
  // Failed chunks are re-read sector by sector from mem, which has no faults, so every sector is
  // recovered.
  request.sector_reads = &mem;
  request.bad_sectors = BadSectorPolicy::kSkip;
  ImageCopyResult result;
  ASSERT_EQ(CopySectorsToImage(whole, Path("reread.img"), request, &result), kStatusOk);
  EXPECT_EQ(result.unreadable_sectors, 0u);
  EXPECT_EQ(ReadFile(Path("reread.img")), bytes);

  // The uncached source reads what the cached one reads, aligned or not.
  WriteFile(Path("plain.img"), bytes);
  SectorSource uncached;
  ASSERT_EQ(OpenUncachedPathSource(Path("plain.img"), uncached), 0);
  EXPECT_EQ(uncached.TotalSectors(), 600u);
  std::vector<uint8_t> buf(512 * 300);
  struct Read {
    uint64_t first, count;
  };
  // Covers an aligned start, odd starts and counts, a run of 300 sectors, and the last sector.
  for (const Read& r : {Read{0, 1}, Read{3, 1}, Read{1, 7}, Read{5, 300}, Read{599, 1}}) {
    SCOPED_TRACE(r.first);
    uint64_t got = 0;
    ASSERT_EQ(uncached.ReadSectors(r.count, r.first, 512, buf.data(), &got), kStatusOk);
    EXPECT_EQ(got, r.count);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count * 512),
                           bytes.begin() + static_cast<std::ptrdiff_t>(r.first * 512)));
  }
  // Sector 600 is one past the end of a 600-sector source.
  EXPECT_EQ(uncached.ReadSectors(1, 600, 512, buf.data()), kStatusBadArgument);
}

TEST_F(ImageCopy, DestinationRules) {
  constexpr uint64_t kGiB = 1ull << 30;
  DestinationFacts ext{};
  ext.free_known = true;
  ext.free_bytes = 100 * kGiB;
  DestinationFacts fat32 = ext;
  fat32.is_fat = true;
  DestinationFacts fat16 = fat32;
  // The fat32 case never sets is_fat32, so the test expects a value-initialized DestinationFacts
  // to count as FAT32 unless it is cleared.
  fat16.is_fat32 = false;
  DestinationFacts on_source = ext;
  on_source.on_source = true;
  DestinationFacts small = ext;
  small.free_bytes = 1 * kGiB;
  DestinationFacts small_but_replacing = small;
  small_but_replacing.existing_output_bytes = 2 * kGiB;
  DestinationFacts unknown_free{};
  struct Case {
    const char* name;
    DestinationFacts facts;
    uint64_t bytes;
    DestinationVerdict verdict;
  };
  const Case cases[] = {
      {"ext, 5 GiB", ext, 5 * kGiB, DestinationVerdict::kOk},
      {"on the source", on_source, 1, DestinationVerdict::kOnSource},
      {"FAT32, 5 GiB", fat32, 5 * kGiB, DestinationVerdict::kFat32FileLimit},
      {"FAT32, exactly 4 GiB", fat32, 4 * kGiB, DestinationVerdict::kFat32FileLimit},
      {"FAT32, 4 GiB less a sector", fat32, 4 * kGiB - 512, DestinationVerdict::kOk},
      {"FAT16, 3 GiB", fat16, 3 * kGiB, DestinationVerdict::kFatFileLimit},
      {"FAT16, 1 GiB", fat16, 1 * kGiB, DestinationVerdict::kOk},
      {"too little free space", small, 2 * kGiB, DestinationVerdict::kNotEnoughSpace},
      {"the replaced image's space counts", small_but_replacing, 3 * kGiB, DestinationVerdict::kOk},
      {"free space unknown", unknown_free, 50 * kGiB, DestinationVerdict::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeDestination(c.facts, c.bytes), c.verdict);
  }
}

TEST_F(ImageCopy, OutputOnTheSourceIsRefusedBeforeAnythingIsWritten) {
  auto bytes = Pattern(64);
  WriteFile(Path("card.img"), bytes);
  fs::create_symlink(Path("card.img"), Path("alias.img"));
  // The symlink resolves to the source itself, while a new name beside it does not.
  EXPECT_TRUE(GatherDestinationFacts(Path("card.img"), Path("alias.img")).on_source);
  EXPECT_FALSE(GatherDestinationFacts(Path("card.img"), Path("copy.img")).on_source);
  EXPECT_EQ(CopyPathToImage(Path("card.img"), Path("alias.img"), {}), kStatusBadArgument);
  // The refusal happened before anything was written, so the source's bytes are intact.
  EXPECT_EQ(ReadFile(Path("card.img")), bytes);

  // A loop device over the image is the image.
  std::string loop = AttachLoop(Path("card.img"));
  if (loop.empty()) GTEST_SKIP() << "no loop device (needs root)";
  // The loop device is backed by card.img, so writing to the file would overwrite the source.
  EXPECT_TRUE(GatherDestinationFacts(loop, Path("card.img")).on_source);
  // Copying from the device gives the file's bytes, and so do sector reads past its cache.
  ImageCopyResult result;
  EXPECT_EQ(CopyPathToImage(loop, Path("from_loop.img"), {}, &result), kStatusOk);
  SectorSource uncached;
  std::vector<uint8_t> sector(512);
  int32_t opened = OpenUncachedPathSource(loop, uncached);
  int32_t read = opened == 0 ? uncached.ReadSectors(1, 63, 512, sector.data()) : opened;
  // Closed before the device is detached, so the test holds no descriptor on it.
  uncached.Close();
  Shell("losetup -d " + loop);
  EXPECT_EQ(ReadFile(Path("from_loop.img")), bytes);
  EXPECT_EQ(read, kStatusOk);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bytes.begin() + 63 * 512));
}

TEST_F(ImageCopy, FatVariantsOfTheDestination) {
  if (!HaveTool("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat missing";
  std::vector<uint8_t> boot(512);
  for (const char* bits : {"16", "32"}) {
    SCOPED_TRACE(bits);
    std::string img = Path(std::string("fat") + bits + ".img");
    // A 64 MiB sparse file formatted as FAT16 or FAT32; the boot sector is then read from its
    // first 512 bytes.
    ASSERT_EQ(Shell("truncate -s 64M " + img + " && mkfs.vfat -F " + bits + " " + img), 0);
    std::ifstream(img, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    EXPECT_EQ(IsFat16BootSector(boot.data(), boot.size()), std::string(bits) == "16");
  }
  if (!HaveTool("fusefat") || !fs::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE FAT driver";
  fs::create_directories(Path("mnt"));
  // The FUSE driver names no device, so the variant is unknown and the 4 GiB limit holds. It
  // counts the blocks of a FAT16 volume but reports none for FAT32: no free count to trust.
  for (const char* bits : {"16", "32"}) {
    SCOPED_TRACE(bits);
    if (Shell("fusefat -o rw+ " + Path(std::string("fat") + bits + ".img") + " " + Path("mnt")) !=
        0) {
      GTEST_SKIP() << "FUSE mounts not permitted here";
    }
    DestinationFacts f = GatherDestinationFacts(Path("vol.img"), Path("mnt/card.img"));
    // Unmounts before checking, trying fusermount first and falling back to umount.
    Shell("fusermount -u " + Path("mnt") + " || umount " + Path("mnt"));
    EXPECT_TRUE(f.is_fat);
    // With the variant unknown, even the FAT16 volume is judged against the FAT32 file limit.
    EXPECT_EQ(JudgeDestination(f, 5ull << 30), DestinationVerdict::kFat32FileLimit);
    bool counts = std::string(bits) == "16";
    EXPECT_EQ(f.free_known, counts);
    // 100 MiB cannot fit on a 64 MiB volume, but that shows only when the free count is known.
    EXPECT_EQ(JudgeDestination(f, 100ull << 20),
              counts ? DestinationVerdict::kNotEnoughSpace : DestinationVerdict::kOk);
  }
}

// The image of a real FAT volume is that volume, byte for byte, so every scan of it sees what a
// scan of the volume sees; through the program when it is built.
TEST_F(ImageCopy, ImageOfAFatVolumeScansLikeTheVolume) {
  if (!HaveTool("mkfs.vfat") || !HaveTool("mcopy")) GTEST_SKIP() << "mkfs.vfat or mtools missing";
  std::string vol = Path("vol.img");
  ASSERT_EQ(Shell("truncate -s 32M " + vol + " && mkfs.vfat -F 16 " + vol), 0);
  WriteFile(Path("a.jpg"), Pattern(30));
  WriteFile(Path("b.txt"), Pattern(3));
  // Copies two files in and deletes one, so the volume holds a deleted entry as well as a live
  // file.
  ASSERT_EQ(Shell("mcopy -i " + vol + " " + Path("a.jpg") + " " + Path("b.txt") +
                  " ::/ && "
                  "mdel -i " +
                  vol + " ::/a.jpg"),
            0);
  ASSERT_EQ(CopyPathToImage(vol, Path("copy.img"), {}), kStatusOk);
  EXPECT_EQ(ReadFile(Path("copy.img")), ReadFile(vol));

  // The build supplies KELDRIN_BINARY_DIR; the test skips when the program has not been built
  // there.
  std::string keldrin = KELDRIN_BINARY_DIR "/cli/keldrin";
  if (!fs::exists(keldrin)) GTEST_SKIP() << "the keldrin program is not built";
  // Points the program's data folder into the test folder, so runs leave nothing elsewhere.
  const std::string run = "KELDRIN_DATA_HOME=" + Path("data") + " " + keldrin;
  ASSERT_EQ(Shell(run + " image " + vol + " " + Path("cli.img")), 0);
  EXPECT_EQ(ReadFile(Path("cli.img")), ReadFile(vol));
  // Refusals leave the source whole and say so in the exit code.
  EXPECT_EQ(Shell(run + " image " + vol + " " + vol), 4);
  EXPECT_EQ(Shell(run + " image " + vol + " " + dir_.string()), 4);
  EXPECT_EQ(Shell(run + " image " + vol + " " + Path("p.img") + " --partition 1"), 3);
  // 32 << 20 is the volume's 32 MiB, unchanged by the refused runs.
  EXPECT_EQ(ReadFile(vol).size(), 32u << 20);

  // One partition of a partitioned disk image.
  if (HaveTool("sfdisk")) {
    std::string disk = Path("disk.img");
    auto slice = Pattern(2048);
    WriteFile(disk, std::vector<uint8_t>(8 << 20));
    // An 8 MiB disk with partition 1 at sectors 2048..6143 and partition 2 at 6144..8191, matching
    // the 2048-sector slice.
    ASSERT_EQ(Shell("printf 'start=2048, size=4096, type=c\\nstart=6144, size=2048, type=83\\n' "
                    "| sfdisk -q " +
                    disk),
              0);
    {
      // The scope closes the stream, so the slice is on disk before the program reads the disk.
      std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
      // Sector 6144 is where partition 2 starts, so p2.img must equal the slice exactly.
      f.seekp(6144 * 512);
      f.write(reinterpret_cast<const char*>(slice.data()),
              static_cast<std::streamsize>(slice.size()));
    }
    ASSERT_EQ(Shell(run + " image " + disk + " " + Path("p2.img") + " --partition 2"), 0);
    EXPECT_EQ(ReadFile(Path("p2.img")), slice);
    EXPECT_EQ(Shell(run + " image " + disk + " " + Path("p3.img") + " --partition 3"), 3);
  }

  auto scan = [&](const std::string& image, const std::string& out) {
    return Shell(run + " scan --list --json " + image + " > " + out);
  };
  if (scan(vol, Path("vol.json")) != 0) GTEST_SKIP() << "this build's scan does not read FAT";
  ASSERT_EQ(scan(Path("cli.img"), Path("img.json")), 0);
  EXPECT_EQ(ReadText(Path("vol.json")), ReadText(Path("img.json")));
}

// A real block device with bad sectors: the device-mapper "error" target between two linear
// stretches of a loop device.
TEST_F(ImageCopy, SkipBadOnADeviceWithUnreadableSectors) {
  if (!HaveTool("dmsetup") || !HaveTool("losetup")) GTEST_SKIP() << "dmsetup or losetup missing";
  std::string backing = Path("backing.img");
  WriteFile(backing, Pattern(2048));
  std::string loop = AttachLoop(backing);
  if (loop.empty()) GTEST_SKIP() << "no loop device (needs root)";
  std::string name = "keldrin_bad_" + std::to_string(platform::MonotonicMs());
  // Sectors 0..999 and 1016..2047 map straight onto the loop device, and the 16 sectors 1000..1015
  // fail every read.
  std::string table =
      "0 1000 linear " + loop + " 0\n1000 16 error\n1016 1032 linear " + loop + " 1016\n";
  std::ofstream(Path("table")) << table;
  if (Shell("dmsetup create --readonly " + name + " " + Path("table")) != 0) {
    Shell("losetup -d " + loop);
    GTEST_SKIP() << "device-mapper is not available here";
  }
  ImageCopyRequest request;
  request.bad_sectors = BadSectorPolicy::kSkip;
  ImageCopyResult result;
  // Copies once with skipping and once with the default policy before tearing down, so both
  // results come from the same device.
  int32_t status = CopyPathToImage("/dev/mapper/" + name, Path("dm.img"), request, &result);
  ImageCopyResult stopped;
  int32_t stop_status = CopyPathToImage("/dev/mapper/" + name, Path("dm_stop.img"), {}, &stopped);
  // Removed before any assertion, so an ASSERT that returns early cannot leave the mapping or the
  // loop device behind.
  Shell("dmsetup remove " + name);
  Shell("losetup -d " + loop);
  ASSERT_EQ(status, kStatusOk);
  // Buffered device reads fail a whole page at a time, so the zeros may reach the page edges.
  ASSERT_FALSE(result.unreadable.empty());
  // The zeroed ranges must at least cover sectors 1000..1015, and may extend further to whole
  // pages.
  EXPECT_LE(result.unreadable.front().first, 1000u);
  EXPECT_GE(result.unreadable.back().first + result.unreadable.back().count, 1016u);
  EXPECT_EQ(fs::file_size(Path("dm.img")), 2048u * 512);
  EXPECT_EQ(stop_status, kStatusReadFailed);
  // The default policy stops at or before the first failing sector, 1000.
  EXPECT_LE(stopped.sectors_written, 1000u);
}

}  // namespace
}  // namespace keldrin
