// The keldrin command line, run as a user would: real FAT images made by mkfs.vfat and mtools,
// files deleted with mdel/mdeltree, recovered files compared byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/files_and_tools.h"
#include "tests/support/small_tmpfs.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::PatternBytes;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::WriteFileBytes;

struct CliRun {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mdel", "mdeltree", "mmd"})) {
      GTEST_SKIP() << "dosfstools/mtools missing";
    }
    dir_ = FreshFolder("keldrin_cli_test");
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }

  CliRun Run(const std::string& args) {
    CliRun r;
    std::string cmd = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") + " timeout 60 " +
                      Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " " + args + " >" +
                      Quote(dir_ + "/out.txt") + " 2>" + Quote(dir_ + "/err.txt") + " </dev/null";
    int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ + "/out.txt");
    r.err = Slurp(dir_ + "/err.txt");
    return r;
  }

  // A FAT32 card with photos and documents; two photos and the documents folder deleted.
  std::string MakeCard() {
    std::string img = dir_ + "/card.img";
    const std::pair<std::string, std::size_t> kFiles[] = {{"IMG_0001.JPG", 70000},
                                                          {"IMG_0002.JPG", 123457},
                                                          {"Holiday photo.png", 9000},
                                                          {"report.pdf", 4000},
                                                          {"notes", 1500}};
    uint32_t seed = 1;
    for (const auto& [name, size] : kFiles) {
      auto bytes = PatternBytes(size, seed++);
      if (name.ends_with(".JPG")) {
        // The JFIF segment, then a comment that runs past the first sector.
        const uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I',  'F',  0,    1,
                                1,    0,    0,    1,    0, 1,  0,   0,   0xFF, 0xFE, 0xFF, 0xFF};
        std::copy(std::begin(jfif), std::end(jfif), bytes.begin());
      } else if (name.ends_with(".png")) {
        const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                               0,    0,   0,   13,  'I',  'H',  'D',  'R'};
        std::copy(std::begin(png), std::end(png), bytes.begin());
      } else if (name.ends_with(".pdf")) {
        const char pdf[] = "%PDF-1.4";
        std::copy(pdf, pdf + 8, bytes.begin());
      }
      originals_[name] = bytes;
      WriteFileBytes(dir_ + "/" + name, bytes);
    }
    EXPECT_EQ(RunIn(dir_,
                    "truncate -s 48M card.img && mkfs.vfat -F 32 card.img >/dev/null && "
                    "mmd -i card.img ::/DCIM ::/Docs && "
                    "mcopy -i card.img IMG_0001.JPG IMG_0002.JPG 'Holiday photo.png' "
                    "::/DCIM/ && mcopy -i card.img report.pdf notes ::/Docs/ && "
                    "mdel -i card.img ::/DCIM/IMG_0002.JPG '::/DCIM/Holiday photo.png' && "
                    "mdeltree -i card.img ::/Docs"),
              0);
    return img;
  }

  std::string dir_;
  std::map<std::string, std::vector<uint8_t>> originals_;
};

TEST_F(CliTest, RecoverCopiesDeletedFilesIntoCategoryFolders) {
  std::string img = MakeCard();
  CliRun r = Run("recover " + Quote(img) + " --to " + Quote(dir_ + "/out"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Recovered 4, failed 0, total 4"), std::string::npos) << r.out;
  // Deleted short names lose their first letter to the deletion mark, also inside a deleted
  // folder, whose entries mdeltree marks one by one.
  const std::pair<std::string, std::string> kExpected[] = {
      {"photo/!mg_0002.jpg", "IMG_0002.JPG"},
      {"photo/Holiday photo.png", "Holiday photo.png"},
      {"document/!eport.pdf", "report.pdf"},
      {"others/!otes", "notes"}};
  for (const auto& [path, original] : kExpected) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadFileBytes(dir_ + "/out/" + path), originals_[original]);
  }
  // A second run skips what is already there whole, and never overwrites a different file of
  // the same name and size: it numbers the new copy.
  auto changed = originals_["Holiday photo.png"];
  changed[100] ^= 0xFF;
  WriteFileBytes(dir_ + "/out/photo/Holiday photo.png", changed);
  r = Run("recover " + Quote(img) + " --to " + Quote(dir_ + "/out") + " --type photo");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Recovered 1 (1 already there from an earlier run)"), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/photo/Holiday photo(1).png"),
            originals_["Holiday photo.png"]);
  EXPECT_EQ(ReadFileBytes(dir_ + "/out/photo/Holiday photo.png"), changed);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out/photo/!mg_0002(1).jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out/document/!eport(1).pdf"));
}

// A recovery killed at any point leaves only whole files under real names, and running it again
// completes it without a single numbered duplicate. Ctrl-C says how to continue.
TEST_F(CliTest, KilledRecoveryLeavesWholeFilesAndRerunCompletesIt) {
  std::map<std::string, std::vector<uint8_t>> originals;
  std::string names;
  for (uint32_t i = 1; i <= 8; ++i) {
    std::string name = "clip" + std::to_string(i) + ".bin";
    originals[name] = PatternBytes(200000 + i * 4096, 50 + i);
    WriteFileBytes(dir_ + "/" + name, originals[name]);
    names += " " + name;
  }
  std::string deleted;
  for (const auto& [name, bytes] : originals) deleted += " ::/" + name;
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 24M big.img && mkfs.vfat big.img >/dev/null && "
                  "mcopy -i big.img" +
                      names + " ::/ && mdel -i big.img" + deleted),
            0);
  // Deleted names lose their first letter.
  auto original_of = [&](const std::string& recovered) -> const std::vector<uint8_t>* {
    for (const auto& [name, bytes] : originals) {
      if (name.substr(1) == recovered.substr(1)) return &bytes;
    }
    return nullptr;
  };
  const std::string out = dir_ + "/killed";
  // The tests' copy of the program, which has the kill points.
  const std::string command = Quote(KELDRIN_BINARY_DIR "/tests/keldrin-faults") + " recover " +
                              Quote(dir_ + "/big.img") + " --to ";
  // Kill points spread over the run's writes (one per cluster), some mid-file, from a fixed
  // seed so that a failure can be replayed.
  std::mt19937 random(26);
  for (int round = 0; round < 5; ++round) {
    int nth = std::uniform_int_distribution<int>(1, 900)(random);
    SCOPED_TRACE(nth);
    std::string kill = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") +
                       " KELDRIN_TEST_KILL_AT=recover:" + std::to_string(nth) + " " + command +
                       Quote(out) + " >/dev/null 2>&1";
    std::system(kill.c_str());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      if (!entry.is_regular_file()) continue;
      std::string file = entry.path().filename().string();
      if (file.starts_with(".keldrin-")) continue;  // hidden, removed by the next run
      const auto* want = original_of(file);
      ASSERT_NE(want, nullptr) << file;
      EXPECT_EQ(ReadFileBytes(entry.path().string()), *want) << file;
    }
  }
  CliRun r = Run("recover " + Quote(dir_ + "/big.img") + " --to " + Quote(out));
  ASSERT_EQ(r.code, 0) << r.err;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    std::string file = entry.path().filename().string();
    ++files;
    const auto* want = original_of(file);
    ASSERT_NE(want, nullptr) << file;
    EXPECT_EQ(ReadFileBytes(entry.path().string()), *want) << file;
  }
  EXPECT_EQ(files, originals.size());

  // Ctrl-C in the middle of a file: exit 130, only whole files, and a line saying how to go on.
  std::string interrupted = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") +
                            " KELDRIN_TEST_KILL_AT=recover-int:400 " + command +
                            Quote(dir_ + "/int") + " >" + Quote(dir_ + "/int.txt") + " 2>&1";
  int status = std::system(interrupted.c_str());
  std::string said = Slurp(dir_ + "/int.txt");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 130) << said;
  EXPECT_NE(said.find("Run the same command again to continue"), std::string::npos) << said;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/int")) {
    if (!entry.is_regular_file()) continue;
    std::string file = entry.path().filename().string();
    const auto* want = original_of(file);
    ASSERT_NE(want, nullptr) << file;
    EXPECT_EQ(ReadFileBytes(entry.path().string()), *want) << file;
  }
}

TEST_F(CliTest, KeepPathsAndExtensionFilter) {
  std::string img = MakeCard();
  CliRun r = Run("recover " + Quote(img) + " --to " + Quote(dir_ + "/tree") +
                 " --keep-paths --ext pdf,.JPG");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ + "/tree/Docs/!eport.pdf"), originals_["report.pdf"]);
  EXPECT_EQ(ReadFileBytes(dir_ + "/tree/dcim/!mg_0002.jpg"), originals_["IMG_0002.JPG"]);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree/Docs/!otes"));
}

TEST_F(CliTest, ScanListsAndLsBrowses) {
  std::string img = MakeCard();
  CliRun r = Run("scan " + Quote(img) + " --list --json");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\":\"Docs/!eport.pdf\",\"size\":4000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"engine\":\"fat\""), std::string::npos);

  r = Run("scan " + Quote(img));
  EXPECT_NE(r.out.find("Found 4 files"), std::string::npos) << r.out;

  r = Run("ls " + Quote(img));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Docs/  (2 files)"), std::string::npos) << r.out;
  r = Run("ls " + Quote(img) + " Docs");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("!eport.pdf"), std::string::npos) << r.out;
  r = Run("ls " + Quote(img) + " NoSuchFolder");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no folder 'NoSuchFolder'"), std::string::npos) << r.err;
}

// A damaged entry that claims 4 GiB on a 48 MiB card: the summary counts no file as larger than
// the medium, and says when the sizes add up to more than it holds.
TEST_F(CliTest, SummaryIsBoundedByTheMedium) {
  std::string img = MakeCard();
  std::vector<uint8_t> bytes = ReadFileBytes(img);
  const std::vector<uint8_t> entry = {0xE5, 'E', 'P', 'O', 'R', 'T', ' ', ' ', 'P', 'D', 'F'};
  auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
  ASSERT_NE(at, bytes.end());
  const std::size_t size_field = static_cast<std::size_t>(at - bytes.begin()) + 28;
  for (int i = 0; i < 4; ++i) bytes[size_field + i] = i == 0 ? 0xF0 : 0xFF;
  WriteFileBytes(img, bytes);

  CliRun r = Run("scan " + Quote(img));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find(" GB)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("More than the medium's"), std::string::npos) << r.out;
}

TEST_F(CliTest, PartitionsOfAWholeDiskImage) {
  if (!HaveTools({"sfdisk"})) GTEST_SKIP() << "sfdisk missing";
  std::string card = MakeCard();
  // The card volume becomes partition 2 of a disk image with an empty first partition.
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 64M disk.img && printf 'label: dos\\n2048,8192,c\\n"
                  "12288,98304,c\\n' | sfdisk -q disk.img && "
                  "dd if=card.img of=disk.img bs=512 seek=12288 conv=notrunc "
                  "status=none"),
            0);
  CliRun r = Run("scan " + Quote(dir_ + "/disk.img"));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("holds 2 partitions; name one as"), std::string::npos) << r.err;
  r = Run("recover " + Quote(dir_ + "/disk.img:2") + " --to " + Quote(dir_ + "/p2"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ + "/p2/document/!eport.pdf"), originals_["report.pdf"]);
  r = Run("disks --image " + Quote(dir_ + "/disk.img") + " --json");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"first_sector\":12288"), std::string::npos) << r.out;
  // ":0" is the whole medium, table and all.
  r = Run("scan --deep " + Quote(dir_ + "/disk.img:0"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Found 0 files"), std::string::npos) << r.out;

  // Both entries moved past the end of the medium: no usable partition, so the whole medium is
  // read, and the disk list says what is wrong with the table.
  ASSERT_EQ(RunIn(dir_,
                  "cp disk.img bad.img && for o in 454 470; do printf '\\000\\377\\377\\377' | "
                  "dd of=bad.img bs=1 seek=$o conv=notrunc status=none; done"),
            0);
  r = Run("disks --image " + Quote(dir_ + "/bad.img"));
  EXPECT_NE(r.out.find("damaged partition table: partition 1 starts past the end"),
            std::string::npos)
      << r.out;
  r = Run("recover --deep " + Quote(dir_ + "/bad.img") + " --to " + Quote(dir_ + "/bad"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no usable partition; reading the whole medium"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ + "/bad/document/!eport.pdf"), originals_["report.pdf"]);
  EXPECT_EQ(ReadFileBytes(dir_ + "/bad/photo/img_0001.jpg"), originals_["IMG_0001.JPG"]) << r.out;
}

// Six deleted files of ten pages each into a tmpfs of 25 pages: two fit. Every other file is
// reported failed with the system's reason and leaves no part file that could pass for a
// recovered one.
TEST_F(CliTest, FullDestinationReportsEachFailedFile) {
  testing::SmallTmpfs small(dir_ + "/full", 100);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::map<std::string, std::vector<uint8_t>> originals;
  std::string names;
  for (uint32_t i = 1; i <= 6; ++i) {
    std::string name = "Part " + std::to_string(i) + ".bin";
    originals[name] = PatternBytes(40000, 20 + i);
    WriteFileBytes(dir_ + "/" + name, originals[name]);
    names += " " + Quote(name);
  }
  std::string deleted;
  for (const auto& [name, bytes] : originals) deleted += " " + Quote("::/" + name);
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 16M parts.img && mkfs.vfat parts.img >/dev/null && "
                  "mcopy -i parts.img" +
                      names + " ::/ && mdel -i parts.img" + deleted),
            0);

  std::string out = dir_ + "/full/out";
  CliRun r = Run("recover " + Quote(dir_ + "/parts.img") + " --to " + Quote(out));
  EXPECT_EQ(r.code, 1) << r.err;
  std::set<std::string> failed;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("failed: ")) continue;
    const std::string reason = ": No space left on device";
    ASSERT_TRUE(line.ends_with(reason)) << line;
    failed.insert(line.substr(8, line.size() - 8 - reason.size()));
  }
  std::set<std::string> recovered;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    SCOPED_TRACE(path);
    EXPECT_EQ(failed.count(path), 0u);
    EXPECT_EQ(ReadFileBytes(path), originals[entry.path().filename().string()]);
    recovered.insert(path);
  }
  EXPECT_EQ(recovered.size(), 2u);
  EXPECT_EQ(failed.size(), 4u) << r.err;
  EXPECT_NE(r.out.find("Recovered 2, failed 4, total 6"), std::string::npos) << r.out;
}

// Recovering an image into a mount of that same image writes into the image being recovered:
// refused whether the file system driver opened the file itself (FUSE) or a loop device backed
// by it, and the image stays as it was.
TEST_F(CliTest, DestinationInsideAMountOfTheImageIsRefused) {
  if (!HaveTools({"mkntfs", "ntfs-3g", "losetup", "umount"})) GTEST_SKIP() << "ntfs-3g missing";
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 8M nt.img && mkntfs -qF nt.img >/dev/null 2>&1 && "
                  "mkdir m"),
            0);
  const auto before = ReadFileBytes(dir_ + "/nt.img");
  const std::pair<std::string, std::string> kMounts[] = {
      {"ntfs-3g nt.img m", "umount m"},
      {"L=$(losetup -f --show nt.img) && echo $L >loopdev && ntfs-3g $L m",
       "umount m; losetup -d $(cat loopdev)"}};
  int mounted = 0;
  for (const auto& [mount, unmount] : kMounts) {
    SCOPED_TRACE(mount);
    if (RunIn(dir_, mount + " >/dev/null 2>&1") != 0) {
      RunIn(dir_, unmount + " >/dev/null 2>&1");
      continue;
    }
    ++mounted;
    CliRun r = Run("recover --deep " + Quote(dir_ + "/nt.img") + " --to " + Quote(dir_ + "/m/out"));
    RunIn(dir_, unmount);
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("is on the source being recovered"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileBytes(dir_ + "/nt.img") == before);
  }
  if (mounted == 0) GTEST_SKIP() << "cannot mount here";
}

TEST_F(CliTest, ErrorsHaveOneClearLineAndAnExitCode) {
  WriteFileBytes(dir_ + "/zeros.img", std::vector<uint8_t>(1 << 20, 0));
  WriteFileBytes(dir_ + "/tiny.img", std::vector<uint8_t>(1000, 0));
  WriteFileBytes(dir_ + "/empty.img", {});
  ASSERT_EQ(RunIn(dir_,
                  "mkfifo pipe && ln -s /dev/urandom random && ln -s loop-a loop-b && "
                  "ln -s loop-b loop-a"),
            0);
  MakeCard();
  ASSERT_EQ(RunIn(dir_, "head -c 20M card.img >cut.img"), 0);
  struct Case {
    std::string args;
    int code;
    std::string message;
  };
  const Case kCases[] = {
      {"scan /nonexistent/card.img", 3, "/nonexistent/card.img: no such file or device"},
      {"scan " + Quote(dir_ + "/zeros.img"), 3, "try --deep"},
      {"scan " + Quote(dir_ + "/tiny.img"), 3, "too small"},
      {"scan " + Quote(dir_), 3, "is a folder"},
      {"scan " + Quote(dir_ + "/empty.img"), 3, "is empty (0 bytes)"},
      // Opening a pipe would wait for a writer for ever.
      {"scan " + Quote(dir_ + "/pipe"), 3, "is a pipe"},
      {"scan " + Quote(dir_ + "/random"), 3, "(/dev/urandom): is a character device"},
      {"scan /dev/zero", 3, "/dev/zero: is a character device"},
      {"scan /dev/null", 3, "/dev/null: is a character device"},
      {"scan " + Quote(dir_ + "/loop-a"), 3, "a loop of symbolic links"},
      {"scan " + Quote(dir_ + "/cut.img"), 0, "looks cut short"},
      {"recover " + Quote(dir_ + "/zeros.img"), 2, "--to is required"},
      {"recover " + Quote(dir_ + "/zeros.img") + " --to /proc/keldrin", 4, "cannot create"},
      {"scan", 2, "SOURCE is required"},
      {"frobnicate", 2, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    CliRun r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  for (const char* cmd : {"scan", "recover", "ls", "disks", "image"}) {
    CliRun r = Run(std::string(cmd) + " --help");
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace keldrin
