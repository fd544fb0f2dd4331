// Scans of what a failing card left: an image whose rescue copy's map marks sectors it never
// read, and a deep scan straight from a device with bad sectors (the FUSE disk of
// scripts/faulty_disk_fuse.py). Cards are FAT volumes made by mkfs.vfat and mtools with pictures
// from ImageMagick and text from the system's own files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_category.h"
#include "core/scan_history_index.h"
#include "core/unread_areas.h"
#include "engines/engine_factory.h"
#include "storage/rescue_map.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/scan_context_for_tests.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::RunTool;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UnreadAreas, MissingPartsAreTheOverlapsInFileOrder) {
  RescueMap map(100000);
  map.Set(0, 100000, BlockStatus::kFinished);
  map.Set(1000, 512, BlockStatus::kBad);
  map.Set(5000, 2000, BlockStatus::kNonTried);
  map.Set(7000, 100, BlockStatus::kNonScraped);  // joins the area before it
  map.Set(99000, 1000, BlockStatus::kNonTrimmed);
  const UnreadAreas unread(map);
  EXPECT_EQ(unread.Bytes(), 512u + 2100u + 1000u);

  struct Case {
    const char* what;
    std::vector<DataPlace> places;
    std::vector<DataPlace> missing;
  } cases[] = {
      {"clear of every area", {{0, 0, 1000}, {1000, 1512, 3488}}, {}},
      {"ends on an area's first byte", {{0, 500, 501}}, {{500, 1000, 1}}},
      {"starts on an area's last byte", {{0, 1511, 10}}, {{0, 1511, 1}}},
      {"one stretch over two joined areas", {{4096, 4000, 4000}}, {{5096, 5000, 2100}}},
      {"fragments out of medium order",
       {{0, 99500, 1000}, {1000, 900, 200}},
       {{0, 99500, 500}, {1100, 1000, 100}}},
      {"a stretch running past the map", {{0, 99900, 5000}}, {{0, 99900, 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unread.MissingParts(c.places), c.missing) << c.what;
  }
  EXPECT_TRUE(UnreadAreas(RescueMap(0)).Empty());
}

// A FAT32 card: a long text first, then pictures in DCIM and text from the system, a picture
// fragmented around a deleted file; then everything but one file deleted.
struct Card {
  std::string image;
  std::map<std::string, std::string> originals;  // name on the card -> file with its bytes
};

bool MakeCard(const std::string& dir, Card& card) {
  card.image = dir + "/card.img";
  const std::string script = R"(set -e
truncate -s 40M card.img
mkfs.vfat -F 32 -n CARD card.img >/dev/null
convert -size 640x480 plasma:fractal -seed 1 -quality 85 P1.JPG
convert -size 800x600 plasma:fractal -seed 2 -quality 85 P2.JPG
convert -size 900x700 gradient:blue-yellow -swirl 90 BIG.PNG
convert -size 500x400 plasma:fractal -seed 3 -quality 90 P3.JPG
cat /usr/share/common-licenses/GPL-3 > GPL.TXT
head -c 20000 /usr/share/common-licenses/Apache-2.0 > GAP.TXT
for i in $(seq 200); do cat /usr/share/common-licenses/GPL-2; done | head -c 8M > FILL.TXT
mcopy -i card.img FILL.TXT ::
mmd -i card.img ::DCIM
mcopy -i card.img P1.JPG GAP.TXT P2.JPG ::DCIM/
mdel -i card.img ::DCIM/GAP.TXT
mcopy -i card.img BIG.PNG GPL.TXT ::DCIM/
mcopy -i card.img P3.JPG ::
mdel -i card.img ::DCIM/P1.JPG ::DCIM/P2.JPG ::DCIM/BIG.PNG ::FILL.TXT
)";
  if (RunIn(dir, script) != 0) return false;
  for (const char* name : {"P1.JPG", "P2.JPG", "BIG.PNG", "GPL.TXT", "FILL.TXT"}) {
    card.originals[name] = dir + "/" + name;
  }
  return true;
}

// Deleted FAT entries have lost their first letter; short names are shown in lower case.
// Where the image holds the first bytes of file (its first cluster), or -1.
int64_t FindInImage(const std::vector<uint8_t>& image, const std::string& file) {
  std::vector<uint8_t> head = ReadFileBytes(file, 0, 4096);
  auto it = std::search(image.begin(), image.end(), head.begin(), head.end());
  return it == image.end() ? -1 : it - image.begin();
}

class DamagedCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mdel", "mmd", "convert"})) {
      GTEST_SKIP() << "dosfstools, mtools or ImageMagick missing";
    }
    dir_ = FreshFolder("damaged_card");
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
    scan_.emplace(dir_ + "/data/Norvenda Keldrin");
    ASSERT_TRUE(MakeCard(dir_, card_));
  }
  void TearDown() override {
    for (const std::string& m : mounts_) RunTool("fusermount -u " + Quote(m));
    scan_.reset();
  }

  // Serves image through the faulty FUSE disk at dir_/name/disk with bad (first sector,
  // count) runs; false when this machine cannot.
  bool Serve(const std::string& name, const std::string& image,
             const std::vector<std::pair<uint64_t, uint64_t>>& bad) {
    if (!RunTool("/usr/bin/python3 -c 'import fuse'") || !RunTool("test -c /dev/fuse") ||
        !HaveTools({"fusermount"})) {
      return false;
    }
    const std::string list_path = dir_ + "/" + name + ".bad";
    std::ofstream list(list_path);
    for (const auto& [first, count] : bad) list << first << " " << count << "\n";
    list.close();
    const std::string mount = dir_ + "/" + name;
    RunTool("mkdir -p " + Quote(mount));
    if (!RunTool("/usr/bin/python3 " + Quote(KELDRIN_SOURCE_DIR "/scripts/faulty_disk_fuse.py") +
                 " " + Quote(mount) + " -o " +
                 Quote("backing=" + image + ",bad=" + list_path + ",direct_io,ro"))) {
      return false;
    }
    mounts_.push_back(mount);
    return true;
  }
  uint64_t Reads(const std::string& name) {
    return std::stoull(Slurp(dir_ + "/" + name + "/reads"));
  }

  int Keldrin(const std::string& args) {
    std::string cmd = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") + " timeout 120 " +
                      Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " " + args + " >" +
                      Quote(dir_ + "/out.txt") + " 2>" + Quote(dir_ + "/err.txt") + " </dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() { return Slurp(dir_ + "/out.txt"); }
  std::string Err() { return Slurp(dir_ + "/err.txt"); }

  // The --list --json line of the file whose path ends with name.
  std::string JsonLineOf(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(name + "\"") != std::string::npos) return line;
    }
    return {};
  }

  std::string dir_;
  std::optional<testing::TestScanContext> scan_;
  Card card_;
  std::vector<std::string> mounts_;
};

// Whatever an engine says about where a file's data lies must be where the recovery reads it:
// the image holds, at every place, the recovered bytes at that place's file offset, and the
// places cover every byte the medium holds (all of them, outside NTFS's sparse and resident
// data).
TEST_F(DamagedCard, LocatedDataIsWhatRecoveryCopies) {
  // What scans find, and how many of the engines that made the records must be seen.
  struct Source {
    std::string kind, image;
    bool deep;
    std::size_t engines;
  };
  // The card quick-formatted: its folders come back rebuilt, its pictures carved.
  const std::string reformatted = dir_ + "/reformatted.img";
  ASSERT_TRUE(RunTool("cp " + Quote(card_.image) + " " + Quote(reformatted) +
                      " && mkfs.vfat -F 32 -n CARD " + Quote(reformatted) + " >/dev/null"));
  std::vector<Source> sources{{"fat", card_.image, false, 1},
                              {"fat reformatted", reformatted, true, 2}};
  if (HaveTools({"mkntfs", "ntfs-3g"}) &&
      RunTool(Quote(KELDRIN_SOURCE_DIR "/tests/fixtures/ntfs/make_ntfs_image.sh") + " " +
              Quote(dir_ + "/ntfs.img") + " " + Quote(dir_ + "/ntfs") + " >/dev/null 2>&1")) {
    sources.push_back({"ntfs", dir_ + "/ntfs.img", false, 1});
  }
  const std::string exfat_script = KELDRIN_SOURCE_DIR "/tests/fixtures/exfat/make_exfat_volume.sh";
  if (HaveTools({"mkfs.exfat"}) &&
      RunTool(Quote(exfat_script) + " " + Quote(dir_ + "/exfat.img") + " " +
              Quote(dir_ + "/exfat") + " >/dev/null 2>&1") &&
      RunTool(Quote(exfat_script) + " " + Quote(dir_ + "/exfat2.img") + " " +
              Quote(dir_ + "/exfat2") + " --reformat >/dev/null 2>&1")) {
    sources.push_back({"exfat", dir_ + "/exfat.img", false, 1});
    sources.push_back({"exfat reformatted", dir_ + "/exfat2.img", true, 2});
  }

  for (const auto& [kind, image, deep, engines] : sources) {
    const std::vector<uint8_t> medium = ReadFileBytes(image);
    {
      SCOPED_TRACE(kind);
      scan_.emplace(dir_ + "/data/" + kind);
      auto engine = CreateEngineForImage(scan_->Context(), image, 0, deep);
      ASSERT_NE(engine, nullptr);
      ASSERT_EQ(engine->Scan(nullptr), 0);
      std::vector<ScanRecord> files;
      engine->SearchByType(AllCategoriesList() + "|*.other", files);
      ASSERT_FALSE(files.empty());
      std::map<uint32_t, int> located;  // by engine kind
      for (const ScanRecord& r : files) {
        const std::string name(r.Name());
        std::vector<DataPlace> places;
        ASSERT_TRUE(engine->LocateData(r, places)) << name;
        const std::string copy = dir_ + "/copy.bin";
        std::remove(copy.c_str());
        if (engine->Recover(&r, copy, 0) != 0) continue;
        const std::vector<uint8_t> bytes = ReadFileBytes(copy);
        uint64_t covered = 0;
        for (const DataPlace& p : places) {
          ASSERT_LE(p.file_offset + p.length, bytes.size()) << name;
          ASSERT_LE(p.medium_offset + p.length, medium.size()) << name;
          ASSERT_TRUE(std::equal(bytes.begin() + p.file_offset,
                                 bytes.begin() + p.file_offset + p.length,
                                 medium.begin() + p.medium_offset))
              << name << " at file offset " << p.file_offset;
          covered += p.length;
        }
        if (kind.rfind("ntfs", 0) != 0) {
          EXPECT_EQ(covered, uint64_t{r.size}) << name;
        }
        ++located[uint32_t{r.engine_kind}];
      }
      EXPECT_GE(located.size(), engines);
    }
  }
}

// The card copied by `keldrin image --map` from a disk with bad sectors in two deleted
// pictures: the scan and the recovery of the image know which files were never read whole.
TEST_F(DamagedCard, ScanAndRecoveryOfARescuedImageKnowTheFilesItNeverRead) {
  const std::vector<uint8_t> medium = ReadFileBytes(card_.image);
  const int64_t p1 = FindInImage(medium, card_.originals["P1.JPG"]);
  const int64_t big = FindInImage(medium, card_.originals["BIG.PNG"]);
  ASSERT_GE(p1, 0);
  ASSERT_GE(big, 0);
  // One sector inside P1.JPG; three inside BIG.PNG, past its first cluster (the fragment after
  // the deleted text file).
  const uint64_t p1_bad = p1 / 512 + 9;
  const uint64_t big_bad = big / 512 + 40;
  if (!Serve("mnt", card_.image, {{p1_bad, 1}, {big_bad, 3}})) {
    GTEST_SKIP() << "needs python3-fuse and /dev/fuse";
  }

  const std::string img = dir_ + "/rescued.img";
  ASSERT_EQ(Keldrin("image " + Quote(dir_ + "/mnt/disk") + " " + Quote(img) + " --map " +
                    Quote(img + ".map")),
            1)
      << Err();
  // An image file used before: where the copy never read, it holds something else.
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(1536, '\xAA');
    f.seekp(static_cast<std::streamoff>(p1_bad * 512));
    f.write(junk.data(), 512);
    f.seekp(static_cast<std::streamoff>(big_bad * 512));
    f.write(junk.data(), 1536);
  }

  for (const char* deep : {"", " --deep"}) {
    SCOPED_TRACE(deep);
    ASSERT_EQ(Keldrin("scan " + Quote(img) + " --list --json" + deep), 0) << Err();
    const std::string listing = Out();
    EXPECT_NE(JsonLineOf(listing, "!1.jpg").find("\"content_check\":false,\"missing_bytes\":512"),
              std::string::npos)
        << listing;
    EXPECT_NE(JsonLineOf(listing, "!ig.png").find("\"content_check\":false,\"missing_bytes\":1536"),
              std::string::npos)
        << listing;
    EXPECT_NE(JsonLineOf(listing, "!2.jpg").find("\"missing_bytes\":0"), std::string::npos)
        << listing;
    EXPECT_NE(Err().find("marks 2.00 KB as never read"), std::string::npos) << Err();
  }
  ASSERT_EQ(Keldrin("scan " + Quote(img) + " --list"), 0);
  EXPECT_NE(Out().find("[512 bytes were never read from the failing medium]"), std::string::npos)
      << Out();
  EXPECT_NE(Out().find("2 files with sectors never read"), std::string::npos) << Out();

  // Left out and named as failed, with the reason; the whole files come back.
  const std::string plain = dir_ + "/plain";
  EXPECT_EQ(Keldrin("recover " + Quote(img) + " --to " + Quote(plain)), 1);
  EXPECT_NE(Err().find("!1.jpg: 512 bytes were never read from the failing medium"),
            std::string::npos)
      << Err();
  EXPECT_NE(Err().find("!ig.png: 1,536 bytes were never read"), std::string::npos) << Err();
  EXPECT_NE(Out().find("2 damaged files left out"), std::string::npos) << Out();
  EXPECT_FALSE(RunTool("test -e " + Quote(plain + "/photo/!1.jpg")));
  EXPECT_EQ(ReadFileBytes(plain + "/photo/!2.jpg"), ReadFileBytes(card_.originals["P2.JPG"]));

  // Asked for, they are written with zeros exactly where the sectors were never read.
  const std::string all = dir_ + "/all";
  EXPECT_EQ(Keldrin("recover " + Quote(img) + " --to " + Quote(all) + " --include-damaged"), 0)
      << Err();
  std::vector<uint8_t> want = ReadFileBytes(card_.originals["P1.JPG"]);
  std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(p1_bad * 512 - p1), 512, 0);
  EXPECT_EQ(ReadFileBytes(all + "/photo/!1.jpg"), want);
  std::vector<uint8_t> got_big = ReadFileBytes(all + "/photo/!ig.png");
  std::vector<uint8_t> want_big = ReadFileBytes(card_.originals["BIG.PNG"]);
  ASSERT_EQ(got_big.size(), want_big.size());
  uint64_t differ = 0, zeros = 0;
  for (std::size_t i = 0; i < got_big.size(); ++i) {
    if (got_big[i] != want_big[i]) {
      ++differ;
      zeros += got_big[i] == 0;
    }
  }
  EXPECT_EQ(differ, zeros);
  EXPECT_GT(differ, 1000u);  // picture bytes are rarely zero

  // A map that is not one is refused with its path; --map names one elsewhere.
  std::ofstream(dir_ + "/notamap") << "hello\n";
  EXPECT_EQ(Keldrin("scan " + Quote(img) + " --map " + Quote(dir_ + "/notamap")), 2);
  EXPECT_NE(Err().find("notamap is not a map"), std::string::npos) << Err();
  ASSERT_TRUE(RunTool("mv " + Quote(img + ".map") + " " + Quote(dir_ + "/elsewhere.map")));
  ASSERT_EQ(Keldrin("scan " + Quote(img) + " --list --json"), 0);
  EXPECT_EQ(Out().find("\"missing_bytes\":512"), std::string::npos);
  ASSERT_EQ(
      Keldrin("scan " + Quote(img) + " --list --json --map " + Quote(dir_ + "/elsewhere.map")), 0);
  EXPECT_NE(Out().find("\"missing_bytes\":512"), std::string::npos);
}

// A deep scan read straight from the failing disk goes on past its bad areas, jumps ahead of
// them instead of asking at every piece, and says at the end what it could not read. The card
// was quick-formatted, so its pictures come back only from the pass, after the bad run.
TEST_F(DamagedCard, DeepScanOfAFailingDiskGoesOnPastItsBadAreas) {
  const std::string reformatted = dir_ + "/reformatted.img";
  ASSERT_TRUE(RunTool("cp " + Quote(card_.image) + " " + Quote(reformatted) +
                      " && mkfs.vfat -F 32 -n CARD " + Quote(reformatted) + " >/dev/null"));
  const std::vector<uint8_t> medium = ReadFileBytes(reformatted);
  const int64_t p1 = FindInImage(medium, card_.originals["P1.JPG"]);
  const int64_t fill = FindInImage(medium, card_.originals["FILL.TXT"]);
  ASSERT_GE(fill, 0);
  ASSERT_GT(p1, fill);
  // A long bad run inside the old text before the pictures, and a lone bad sector in P1.JPG.
  const uint64_t run_start = fill / 512 + 1000;
  const uint64_t run_sectors = 5000;
  const uint64_t lone = p1 / 512 + 9;
  ASSERT_GT(p1 / 512, run_start + run_sectors + 1000);
  if (!Serve("clean", reformatted, {}) ||
      !Serve("faulty", reformatted, {{run_start, run_sectors}, {lone, 1}})) {
    GTEST_SKIP() << "needs python3-fuse and /dev/fuse";
  }
  ASSERT_EQ(Keldrin("scan " + Quote(dir_ + "/clean/disk") + " --deep --list --json"), 0) << Err();
  const std::string clean = Out();
  const uint64_t clean_reads = Reads("clean");

  EXPECT_EQ(Keldrin("scan " + Quote(dir_ + "/faulty/disk") + " --deep --list --json"), 5) << Err();
  const uint64_t reads = Reads("faulty");
  // The pictures after the bad run are found as on the healthy disk.
  auto pictures = [](const std::string& listing) {
    std::istringstream in(listing);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n += line.find(".jpg\"") != std::string::npos || line.find(".png\"") != std::string::npos;
    }
    return n;
  };
  EXPECT_GE(pictures(clean), 3) << clean;
  EXPECT_EQ(pictures(Out()), pictures(clean)) << Out();
  EXPECT_NE(Err().find("could not be read or were passed over after read errors"),
            std::string::npos)
      << Err();
  EXPECT_NE(Err().find("sectors " + std::to_string(run_start) + "-"), std::string::npos) << Err();
  EXPECT_NE(Err().find("sectors " + std::to_string(lone) + "-"), std::string::npos) << Err();
  // The bad run is 39 pieces of 64 KiB; the jumps double from one piece, so a handful of reads
  // reach past it.
  EXPECT_LT(reads + 30, clean_reads) << reads << " against " << clean_reads;
}

}  // namespace
}  // namespace keldrin
