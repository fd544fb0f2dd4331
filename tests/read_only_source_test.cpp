// Sources are never written. Every engine scans, browses, previews and recovers from an image
// nobody may write (mode 0444) and, where the kernel lends one, from a read-only loop device
// over it, on which any write fails. Root ignores mode bits, so the test also checks the access
// mode of every descriptor the process holds on the source, the image's digest, and (through
// strace) every open the command line makes of it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "carving/file_type_recovery.h"
#include "core/scan_history_index.h"
#include "fat/fast_fat_recovery.h"
#include "fat/professional_fat_recovery.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "storage/sector_source.h"
#include "tests/support/data_home_test.h"
#include "tests/support/directory_feed.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/ntfs_images.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::HaveTools;
using testing::OutputOf;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;

std::string Digest(const std::string& path) {
  return OutputOf("/", "sha256sum " + Quote(path) + " | cut -d' ' -f1");
}

// Descriptors of this process open on path with any access but read-only.
int WritableDescriptorsOn(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  int writable = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    unsigned long flags = O_RDWR;  // unreadable information counts against the engine
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) flags = std::strtoul(line.c_str() + 6, nullptr, 8);
    }
    if ((flags & O_ACCMODE) != O_RDONLY) ++writable;
  }
  return writable;
}

// The first file with data at the root or one folder down.
bool FindFileWithData(IFileRecoveryParse& engine, ScanRecord& found) {
  std::vector<ScanRecord> root;
  if (engine.ListChildren(nullptr, 0, root) != 0) return false;
  std::vector<ScanRecord> candidates = root;
  for (const ScanRecord& r : root) {
    if (!r.IsFolder()) continue;
    std::vector<ScanRecord> inner;
    engine.ListChildren(&r, 1, inner);
    candidates.insert(candidates.end(), inner.begin(), inner.end());
  }
  for (const ScanRecord& r : candidates) {
    if (!r.IsFolder() && r.size > 0) {
      found = r;
      return true;
    }
  }
  return false;
}

class ReadOnlySourceTest : public testing::DataHomeTest {
 protected:
  void TearDown() override {
    for (const auto& device : loops_) RunIn("/", "losetup -d " + Quote(device));
    testing::DataHomeTest::TearDown();
  }

  // Runs check on a mode-0444 copy of image and on a read-only loop device over that copy
  // (where losetup works), then makes sure neither changed. originals maps recovered names to
  // the bytes they must hold.
  void OnReadOnlyCopies(const std::string& image,
                        const std::function<void(const std::string& source)>& check) {
    const std::string copy = dir_ + "/read_only.img";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = Digest(copy);
    ASSERT_EQ(before.size(), 65u);  // 64 hex digits and a newline
    std::vector<std::string> sources = {copy};
    std::string loop = OutputOf("/", "losetup -r -f --show " + Quote(copy) + " 2>/dev/null");
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (loop.starts_with("/dev/")) {
      loops_.push_back(loop);
      sources.push_back(loop);
    }
    for (const std::string& source : sources) {
      SCOPED_TRACE(source);
      check(source);
    }
    EXPECT_EQ(Digest(copy), before);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  // Browses, previews and recovers one file of a scanned engine, checking the descriptors on
  // source after each step. True when the file was one of the originals and matched it.
  bool BrowsePreviewRecover(IFileRecoveryParse& engine, const std::string& source) {
    EXPECT_EQ(WritableDescriptorsOn(source), 0);
    ScanRecord file;
    if (!FindFileWithData(engine, file)) {
      ADD_FAILURE() << "no file with data";
      return false;
    }
    std::vector<uint8_t> buffer(4096);
    uint64_t size = buffer.size();
    std::string temp;
    EXPECT_EQ(engine.ReadForPreview(&file, temp, buffer.data(), &size, nullptr, nullptr), 0);
    EXPECT_EQ(WritableDescriptorsOn(source), 0);
    const std::string out =
        dir_ + "/out/" + std::to_string(++recovered_) + "_" + SafePathElementForTest(file.Name());
    EXPECT_EQ(engine.Recover(&file, out, 0), 0);
    EXPECT_EQ(WritableDescriptorsOn(source), 0);
    auto it = originals_.find(std::string(file.Name()));
    if (it == originals_.end()) return false;
    EXPECT_EQ(ReadFileBytes(out), it->second);
    return ReadFileBytes(out) == it->second;
  }

  static std::string SafePathElementForTest(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
      if (c == '/') c = '_';
    }
    return out;
  }

  // A FAT volume whose photos and notes were deleted: real sample files where the archive of
  // samples is at hand, so that carving finds them too.
  std::string MakeFatImage() {
    const std::string samples =
        std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/formats/samples.tar.gz";
    std::string script = "truncate -s 16M fat.img && mkfs.vfat -F 16 fat.img >/dev/null";
    if (fs::exists(samples)) {
      script += " && tar -xzf " + Quote(samples) + " samples/sample.png samples/sample.jpg" +
                " && cp samples/sample.png 'Holiday photo.png'" +
                " && cp samples/sample.jpg 'Beach picture.jpg'" +
                " && mcopy -i fat.img 'Holiday photo.png' 'Beach picture.jpg' ::/" +
                " && mdel -i fat.img '::/Holiday photo.png'";
    }
    testing::WriteFileBytes(dir_ + "/Meeting notes.txt", testing::PatternBytes(5000, 7));
    script +=
        " && mmd -i fat.img ::/Docs && mcopy -i fat.img 'Meeting notes.txt' ::/Docs/"
        " && mdel -i fat.img '::/Docs/Meeting notes.txt'";
    EXPECT_EQ(RunIn(dir_, script), 0);
    for (const char* name : {"Holiday photo.png", "Beach picture.jpg", "Meeting notes.txt"}) {
      if (fs::exists(dir_ + "/" + name)) originals_[name] = ReadFileBytes(dir_ + "/" + name);
    }
    return dir_ + "/fat.img";
  }

  // A small NTFS volume with deleted files, made by the fixture script.
  std::string MakeNtfsImage() {
    const std::string script =
        std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/make_ntfs_image.sh";
    if (RunIn(dir_, Quote(script) + " ntfs.img originals 16 4096 0 >/dev/null 2>&1") != 0) {
      return {};
    }
    return dir_ + "/ntfs.img";
  }

  std::vector<std::string> loops_;
  std::map<std::string, std::vector<uint8_t>> originals_;
  int recovered_ = 0;
};

bool HaveFatTools() { return HaveTools({"mkfs.vfat", "mcopy", "mmd", "mdel", "sha256sum"}); }
bool HaveNtfsTools() {
  return HaveTools({"mkntfs", "ntfs-3g", "python3", "sha256sum"}) && fs::exists("/dev/fuse") &&
         OutputOf("/", "id -u") == "0\n";
}

TEST_F(ReadOnlySourceTest, FastFat) {
  if (!HaveFatTools()) GTEST_SKIP() << "dosfstools/mtools missing";
  OnReadOnlyCopies(MakeFatImage(), [&](const std::string& source) {
    CFastFatRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(source, 'E'), 0);
    EXPECT_EQ(WritableDescriptorsOn(source), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    EXPECT_TRUE(BrowsePreviewRecover(engine, source));
  });
}

TEST_F(ReadOnlySourceTest, ProfessionalFat) {
  if (!HaveFatTools()) GTEST_SKIP() << "dosfstools/mtools missing";
  OnReadOnlyCopies(MakeFatImage(), [&](const std::string& source) {
    CProfessionalFatRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(source, 'G'), 0);
    ASSERT_EQ(engine.StartLog(nullptr), 0);
    ASSERT_EQ(engine.SeedFromBootSector(), 0);
    SectorSource sectors;
    ASSERT_EQ(OpenImageSource(source, sectors), 0);
    testing::FeedDirectorySectors(engine, sectors, 0, sectors.TotalSectors());
    ASSERT_EQ(engine.Finish(), 0);
    EXPECT_TRUE(BrowsePreviewRecover(engine, source));
  });
}

TEST_F(ReadOnlySourceTest, Carving) {
  if (!HaveFatTools()) GTEST_SKIP() << "dosfstools/mtools missing";
  const std::string image = MakeFatImage();
  if (!originals_.count("Holiday photo.png")) GTEST_SKIP() << "format samples not available";
  OnReadOnlyCopies(image, [&](const std::string& source) {
    CFileTypeRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(source, 'E'), 0);
    SectorSource sectors;
    ASSERT_EQ(OpenImageSource(source, sectors), 0);
    std::vector<uint8_t> sector(512);
    const uint64_t total = sectors.TotalSectors();
    uint64_t found = 0;
    for (uint64_t s = 0; s < total;) {
      ASSERT_EQ(sectors.ReadSectors(1, s, 512, sector.data()), 0);
      uint64_t advance = 1;
      int32_t status =
          engine.CarveAt(512, sector.data(), 512, s, s, total, -1, &sectors, &advance, &found);
      ASSERT_TRUE(status == 0 || status == kStatusBadArgument) << status;
      s += std::max<uint64_t>(advance, 1);
    }
    EXPECT_GE(found, 1u);
    BrowsePreviewRecover(engine, source);
  });
}

TEST_F(ReadOnlySourceTest, FastNtfs) {
  if (!HaveNtfsTools()) GTEST_SKIP() << "mkntfs, ntfs-3g (FUSE, root) or python3 missing";
  const std::string image = MakeNtfsImage();
  ASSERT_FALSE(image.empty());
  OnReadOnlyCopies(image, [&](const std::string& source) {
    CFastNtfsRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(source, 'E'), 0);
    EXPECT_EQ(WritableDescriptorsOn(source), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    BrowsePreviewRecover(engine, source);
  });
}

TEST_F(ReadOnlySourceTest, ProfessionalNtfs) {
  if (!HaveNtfsTools()) GTEST_SKIP() << "mkntfs, ntfs-3g (FUSE, root) or python3 missing";
  const std::string image = MakeNtfsImage();
  ASSERT_FALSE(image.empty());
  OnReadOnlyCopies(image, [&](const std::string& source) {
    CProfessionalNtfsRecovery engine(Context());
    ASSERT_EQ(engine.OpenImage(source, 'F'), 0);
    const std::string logs = dir_ + "/logs_" + std::to_string(++recovered_) + "/";
    fs::create_directories(logs);
    ASSERT_EQ(engine.BeginDeepScanIn(logs, nullptr), 0);
    SectorSource sectors;
    ASSERT_EQ(OpenImageSource(source, sectors), 0);
    ASSERT_EQ(testing::FeedNtfsRecords(sectors, 0, sectors.TotalSectors(), engine), 0);
    BrowsePreviewRecover(engine, source);
  });
}

// The command line, watched by strace: no open of the source may ask for more than reading, in
// the fast engines nor in the deep scan.
TEST_F(ReadOnlySourceTest, CommandLineOpensTheSourceForReadingOnly) {
  if (!HaveFatTools() || !HaveTools({"strace"})) GTEST_SKIP() << "mtools or strace missing";
  std::vector<std::string> images = {MakeFatImage()};
  if (HaveNtfsTools()) images.push_back(MakeNtfsImage());
  const std::string keldrin = KELDRIN_BINARY_DIR "/cli/keldrin";
  for (const std::string& image : images) {
    OnReadOnlyCopies(image, [&](const std::string& source) {
      const std::string out = dir_ + "/cli_out_" + std::to_string(++recovered_);
      for (const std::string& args :
           {"scan " + Quote(source) + " --list", "ls " + Quote(source),
            "recover " + Quote(source) + " --to " + Quote(out),
            "recover " + Quote(source) + " --deep --to " + Quote(out + "_deep")}) {
        SCOPED_TRACE(args);
        const std::string trace = dir_ + "/trace.txt";
        int status =
            RunIn(dir_, "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") +
                            " strace -f -qq -e trace=open,openat,openat2,creat,truncate"
                            " -o " +
                            Quote(trace) + " " + Quote(keldrin) + " " + args + " >/dev/null 2>&1");
        EXPECT_TRUE(status == 0 || status == 256) << status;  // exit code 0 or 1
        std::istringstream lines(testing::OutputOf("/", "cat " + Quote(trace)));
        int opens = 0;
        for (std::string line; std::getline(lines, line);) {
          if (line.find("\"" + source + "\"") == std::string::npos) continue;
          ++opens;
          EXPECT_NE(line.find("O_RDONLY"), std::string::npos) << line;
          for (const char* flag :
               {"O_RDWR", "O_WRONLY", "O_CREAT", "O_TRUNC", "creat(", "truncate("}) {
            EXPECT_EQ(line.find(flag), std::string::npos) << line;
          }
        }
        EXPECT_GT(opens, 0);
      }
    });
  }
}

}  // namespace
}  // namespace keldrin
