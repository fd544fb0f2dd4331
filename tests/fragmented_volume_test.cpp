// Deleted pictures written fragmented on a FAT32 volume by mtools come back byte-exact: from
// their deleted entries (the fast scan), and after the volume was formatted again (the deep
// scan: rebuilt folders and carved files).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::Quote;

class FragmentedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTools({"ffmpeg", "cjpeg", "mkfs.vfat", "mcopy", "mshowfat", "sha256sum"})) {
      GTEST_SKIP() << "ffmpeg, libjpeg-turbo-progs, dosfstools and mtools are needed";
    }
    dir_ = testing::FreshFolder("keldrin_fragmented_volume_test");
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i ";
    ASSERT_EQ(
        testing::RunIn(dir_, ff +
                                 "'testsrc2=size=480x360' -vf noise=alls=20:allf=t -frames:v 1 "
                                 "a.png && " +
                                 ff + "'mandelbrot=size=400x300' -frames:v 1 b.png && " + ff +
                                 "'testsrc2=size=640x480' -vf noise=alls=30:allf=t -frames:v 1 "
                                 "-q:v 2 a.jpg && " +
                                 ff +
                                 "'mandelbrot=size=640x480' -vf noise=alls=20:allf=t "
                                 "-frames:v 1 -q:v 3 b.jpg && " +
                                 ff +
                                 "'testsrc2=size=512x384' -vf noise=alls=25:allf=t "
                                 "-frames:v 1 r.ppm && cjpeg -quality 95 -restart 4 "
                                 "-outfile r.jpg r.ppm"),
        0);
    // Two and three pieces, with another file's bytes or a file of zeros between them.
    const std::string script =
        KELDRIN_SOURCE_DIR "/tests/fixtures/fragments/make_fragmented_fat.sh";
    ASSERT_EQ(testing::RunIn(dir_, "bash " + Quote(script) +
                                       " vol.img 300 a.png:2 a.jpg:3:zero b.jpg:2 b.png:3 "
                                       "r.jpg:3 b.jpg:3:zero a.png:3:zero r.jpg:2"),
              0);
    for (const char* name : {"a.png", "b.png", "a.jpg", "b.jpg", "r.jpg"}) {
      wanted_.insert(Hash(dir_ + "/" + name));
    }
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string Hash(const std::string& path) {
    return testing::OutputOf(dir_, "sha256sum " + Quote(path) + " | cut -c1-64");
  }

  // Runs the command line with its own data folder; its standard output. The search gets time
  // to spare, so that a loaded machine or a sanitizer build cannot make it give up.
  // Each call scans afresh in a data folder of its own.
  std::string Keldrin(const std::string& args) {
    const std::string home = dir_ + "/data" + std::to_string(++runs_);
    return testing::OutputOf(dir_, "env KELDRIN_DATA_HOME=" + Quote(home) + " " +
                                       Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " " + args +
                                       " 2>/dev/null");
  }

  // The hashes of every picture recovered into folder.
  std::set<std::string> RecoveredPictures(const std::string& folder) {
    std::set<std::string> hashes;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) hashes.insert(Hash(it->path().string()));
    }
    return hashes;
  }

  // Lines of a --list whose file was put together, by path.
  static int CountJoined(const std::string& listing) {
    int n = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (line.find("(put together from ") != std::string::npos) ++n;
    }
    return n;
  }

  std::string dir_;
  int runs_ = 0;
  std::set<std::string> wanted_;
};

TEST_F(FragmentedVolumeTest, DeletedEntriesComeBackWhole) {
  const std::string listing = Keldrin("scan --piece-search 120 --list vol.img");
  EXPECT_EQ(CountJoined(listing), 8) << listing;
  const std::string json = Keldrin("scan --piece-search 120 --list --json vol.img");
  EXPECT_NE(json.find("\"pieces\":[{\"sector\":"), std::string::npos) << json;
  Keldrin("recover --piece-search 120 --to out vol.img");
  EXPECT_EQ(RecoveredPictures(dir_ + "/out/photo"), wanted_);
}

TEST_F(FragmentedVolumeTest, ReformattedVolumeComesBackWholeFromTheDeepScan) {
  ASSERT_EQ(testing::RunIn(dir_, "mkfs.vfat -F 32 -S 512 -s 8 vol.img >/dev/null 2>&1"), 0);
  const std::string listing = Keldrin("scan --deep --piece-search 120 --list vol.img");
  EXPECT_EQ(CountJoined(listing), 8) << listing;
  const std::string recovered = Keldrin("recover --deep --piece-search 120 --to out vol.img");
  EXPECT_EQ(RecoveredPictures(dir_ + "/out/photo"), wanted_) << recovered;
}

// With no file system left at all, the carved files are put together on their own.
TEST_F(FragmentedVolumeTest, CarvedPicturesComeBackWholeWithoutAFileSystem) {
  // The boot sector, its backup and the FATs gone: nothing tells which clusters are free.
  ASSERT_EQ(testing::RunIn(dir_,
                           "python3 -c \"import struct\n"
                           "f = open('vol.img', 'r+b'); b = f.read(512)\n"
                           "reserved, fats = struct.unpack_from('<HB', b, 14)\n"
                           "size = struct.unpack_from('<I', b, 36)[0]\n"
                           "f.seek(0); f.write(bytes(512 * (reserved + fats * size)))\""),
            0);
  const std::string listing = Keldrin("scan --deep --piece-search 120 --list vol.img");
  EXPECT_GE(CountJoined(listing), 8) << listing;
  Keldrin("recover --deep --piece-search 120 --to out vol.img");
  std::set<std::string> got = RecoveredPictures(dir_ + "/out");
  for (const std::string& hash : wanted_) EXPECT_TRUE(got.count(hash)) << hash;
}

}  // namespace
}  // namespace keldrin
