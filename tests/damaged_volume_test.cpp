// Deep recovery on damaged copies of real volumes (mkfs.vfat + mtools, mkntfs + ntfs-3g, real
// pictures and archives): whatever a boot field, the FAT or the first file records say, the deep
// scan reads the whole medium and gets back at least what it gets from a copy whose boot sector
// is zeroed, where nothing of the file system guides it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::WriteFileBytes;

// One change to a clean volume.
struct Damage {
  std::string name;
  uint64_t offset = 0;         // into the image (a boot field), when no region is named
  std::vector<uint8_t> bytes;  // written there
  enum Region { kField, kFirstFat, kAllFats, kFirstRecords } region = kField;
};

Damage Field(std::string name, uint64_t offset, std::vector<uint8_t> bytes) {
  return {std::move(name), offset, std::move(bytes), Damage::kField};
}

class DeepOnDamagedVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mdel", "mkntfs", "ntfs-3g", "convert", "gzip"})) return;
    dir_ = FreshFolder("keldrin_damaged");
    // Real files: three photographs' worth of JPEG, a PNG and a gzip archive; one of them
    // deleted on each volume, the rest live.
    const int made = RunIn(
        dir_,
        "convert -size 320x240 plasma:fractal -seed 1 p1.jpg && "
        "convert -size 300x200 plasma:fractal -seed 2 p2.jpg && "
        "convert -size 280x260 plasma:fractal -seed 3 p3.jpg && "
        "convert -size 200x150 gradient:blue-yellow g.png && seq 1 20000 | gzip -n >n.gz && "
        "truncate -s 16M fat16.img && mkfs.vfat -F 16 fat16.img >/dev/null && "
        "mmd -i fat16.img ::/D && mcopy -i fat16.img p1.jpg p2.jpg g.png n.gz ::/D/ && "
        "mdel -i fat16.img ::/D/p2.jpg && "
        "truncate -s 40M fat32.img && mkfs.vfat -F 32 -s 1 fat32.img >/dev/null && "
        "mcopy -i fat32.img p1.jpg p2.jpg p3.jpg g.png n.gz ::/ && mdel -i fat32.img ::/p2.jpg");
    if (made != 0) return;
    // ntfs-3g needs FUSE; without it the NTFS volume is left out.
    ntfs_ = RunIn(dir_,
                  "truncate -s 12M ntfs.img && mkntfs -qF -c 4096 ntfs.img >/dev/null 2>&1 && "
                  "mkdir m && ntfs-3g ntfs.img m && cp p1.jpg p2.jpg p3.jpg g.png n.gz m/ && "
                  "rm m/p2.jpg && umount m") == 0;
    ready_ = true;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "dosfstools, mtools, ntfs-3g or imagemagick missing";
  }

  struct Outcome {
    int code = -1;
    std::string err;
    std::set<std::string> files;  // contents of every recovered file
  };

  static Outcome DeepRecover(const std::string& image) {
    Outcome o;
    const std::string out = dir_ + "/out";
    std::filesystem::remove_all(out);
    std::string cmd = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") + " timeout 120 " +
                      Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " recover --deep --restart " +
                      Quote(image) + " --to " + Quote(out) + " >/dev/null 2>" +
                      Quote(dir_ + "/err.txt");
    int status = std::system(cmd.c_str());
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(dir_ + "/err.txt");
    std::stringstream text;
    text << err.rdbuf();
    o.err = text.str();
    if (!std::filesystem::exists(out)) return o;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      auto bytes = ReadFileBytes(e.path().string());
      o.files.emplace(bytes.begin(), bytes.end());
    }
    return o;
  }

  // A copy of base with damage applied.
  static std::string Damaged(const std::string& base, const Damage& d) {
    const std::string path = dir_ + "/v.img";
    std::filesystem::copy_file(dir_ + "/" + base, path,
                               std::filesystem::copy_options::overwrite_existing);
    auto boot = ReadFileBytes(path, 0, 512);
    auto u16 = [&](std::size_t o) { return uint64_t{boot[o]} | uint64_t{boot[o + 1]} << 8; };
    auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
    const uint64_t bps = u16(0x0B);
    switch (d.region) {
      case Damage::kField:
        WriteFileBytes(path, d.offset, d.bytes);
        break;
      case Damage::kFirstFat:
      case Damage::kAllFats: {
        const uint64_t fat_sectors = u16(0x16) ? u16(0x16) : u32(0x24);
        const uint64_t copies = d.region == Damage::kFirstFat ? 1 : boot[0x10];
        for (uint64_t k = 0; k < copies; ++k) {
          WriteFileBytes(path, (u16(0x0E) + k * fat_sectors) * bps,
                         std::vector<uint8_t>(fat_sectors * bps, d.bytes[0]));
        }
        break;
      }
      case Damage::kFirstRecords: {
        const uint64_t mft = (u32(0x30) | u32(0x34) << 32) * boot[0x0D] * bps;
        WriteFileBytes(path, mft, std::vector<uint8_t>(16 * 1024, 0));
        break;
      }
    }
    return path;
  }

  static void Check(const std::string& base, const std::vector<Damage>& damages) {
    Damage zeroed = Field("boot sector zeroed", 0, std::vector<uint8_t>(512, 0));
    const Outcome reference = DeepRecover(Damaged(base, zeroed));
    ASSERT_EQ(reference.code, 0) << reference.err;
    ASSERT_GE(reference.files.size(), 3u);
    for (const Damage& d : damages) {
      SCOPED_TRACE(base + ": " + d.name);
      const Outcome got = DeepRecover(Damaged(base, d));
      // 5: a stage failed and the scan went on without it; said so, and not as success.
      EXPECT_TRUE(got.code == 0 || got.code == 5) << got.code << got.err;
      std::vector<std::string> missing;
      std::set_difference(reference.files.begin(), reference.files.end(), got.files.begin(),
                          got.files.end(), std::back_inserter(missing));
      EXPECT_TRUE(missing.empty())
          << missing.size() << " of " << reference.files.size() << " files missing; " << got.err;
    }
  }

  static inline std::string dir_;
  static inline bool ready_ = false;
  static inline bool ntfs_ = false;
};

// Fields both FAT layouts read, each zeroed or made absurd, and the FAT itself overwritten as a
// reformat or a failing card leaves it.
std::vector<Damage> CommonFatDamage() {
  return {Field("bytes per sector 0", 0x0B, {0, 0}),
          Field("bytes per sector 0x8000", 0x0B, {0x00, 0x80}),
          Field("sectors per cluster 0", 0x0D, {0}),
          Field("sectors per cluster 255", 0x0D, {0xFF}),
          Field("reserved sectors 0", 0x0E, {0, 0}),
          Field("reserved sectors 0xFFFF", 0x0E, {0xFF, 0xFF}),
          Field("no FAT", 0x10, {0}),
          Field("255 FATs", 0x10, {0xFF}),
          Field("32-bit size absurd", 0x20, {0xFF, 0xFF, 0xFF, 0xFF}),
          {"first FAT all 0xFF", 0, {0xFF}, Damage::kFirstFat},
          {"every FAT all 0xFF", 0, {0xFF}, Damage::kAllFats},
          {"every FAT all zero", 0, {0x00}, Damage::kAllFats}};
}

TEST_F(DeepOnDamagedVolume, Fat16) {
  auto damages = CommonFatDamage();
  damages.push_back(Field("root entries 0", 0x11, {0, 0}));
  damages.push_back(Field("root entries 0xFFFF", 0x11, {0xFF, 0xFF}));
  damages.push_back(Field("16-bit size absurd", 0x13, {0xFF, 0xFF}));
  damages.push_back(Field("sectors per FAT 0", 0x16, {0, 0}));
  damages.push_back(Field("sectors per FAT 0xFFFF", 0x16, {0xFF, 0xFF}));
  Check("fat16.img", damages);
}

TEST_F(DeepOnDamagedVolume, Fat32) {
  auto damages = CommonFatDamage();
  damages.push_back(Field("root entries set", 0x11, {0x00, 0x02}));
  damages.push_back(Field("16-bit size set", 0x13, {0xFF, 0xFF}));
  damages.push_back(Field("sectors per FAT 0", 0x24, {0, 0, 0, 0}));
  damages.push_back(Field("sectors per FAT absurd", 0x24, {0xFF, 0xFF, 0xFF, 0xFF}));
  damages.push_back(Field("root cluster outside", 0x2C, {0xFF, 0xFF, 0xFF, 0x0F}));
  Check("fat32.img", damages);
}

TEST_F(DeepOnDamagedVolume, Ntfs) {
  if (!ntfs_) GTEST_SKIP() << "cannot mount with ntfs-3g here";
  Check("ntfs.img", {Field("bytes per sector 0x8000", 0x0B, {0x00, 0x80}),
                     Field("sectors per cluster 0", 0x0D, {0}),
                     Field("sectors per cluster 3", 0x0D, {3}),
                     Field("size 0", 0x28, {0, 0, 0, 0, 0, 0, 0, 0}),
                     Field("size absurd", 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}),
                     Field("master file table outside", 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}),
                     Field("master file table at 0", 0x30, {0, 0, 0, 0, 0, 0, 0, 0}),
                     Field("record size 0", 0x40, {0}),
                     {"first file records zeroed", 0, {}, Damage::kFirstRecords}});
}

// Folders A and B on a FAT16 volume, one file each, all live. The FAT is then damaged so that
// no driver gives the files back, while their directory entries stay live: the fast scan lists
// them as lost and recovers them whole, as The Sleuth Kit lists them (fls -rd).
TEST_F(DeepOnDamagedVolume, LiveEntriesWhoseClustersTheFatLostAreRecovered) {
  ASSERT_EQ(RunIn(dir_,
                  "truncate -s 16M lost.img && mkfs.vfat -F 16 lost.img >/dev/null && "
                  "mmd -i lost.img ::/A ::/B && mcopy -i lost.img p1.jpg ::/A/file.jpg && "
                  "mcopy -i lost.img n.gz ::/B/file.gz"),
            0);
  const std::string clean = dir_ + "/lost.img";
  auto boot = ReadFileBytes(clean, 0, 512);
  auto u16 = [](const std::vector<uint8_t>& b, std::size_t o) {
    return uint64_t{b[o]} | uint64_t{b[o + 1]} << 8;
  };
  const uint64_t bps = u16(boot, 0x0B), fat = u16(boot, 0x0E) * bps,
                 fat_bytes = u16(boot, 0x16) * bps;
  const uint64_t root = fat + 2 * fat_bytes;
  const uint64_t data = root + u16(boot, 0x11) * 32, cluster_bytes = boot[0x0D] * bps;
  // Root entries: A, then B (mmd makes them in that order).
  const auto root_entries = ReadFileBytes(clean, root, 64);
  const uint64_t a = u16(root_entries, 26), b = u16(root_entries, 32 + 26);
  const auto a_entries = ReadFileBytes(clean, data + (a - 2) * cluster_bytes, 96);
  const uint64_t jpg = u16(a_entries, 64 + 26);
  auto free_in_both = [&](const std::string& path, uint64_t cluster) {
    for (uint64_t copy = 0; copy < 2; ++copy) {
      WriteFileBytes(path, fat + copy * fat_bytes + cluster * 2, {0, 0});
    }
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
  };
  const Case kCases[] = {
      {"file chain and folder cluster freed",
       [&](const std::string& path) {
         // The whole chain of A/file.jpg, and only the folder cluster of B.
         auto table = ReadFileBytes(path, fat, fat_bytes);
         for (uint64_t c = jpg; c >= 2 && c < 0xFFF8;) {
           const uint64_t next = u16(table, c * 2);
           free_in_both(path, c);
           c = next;
         }
         free_in_both(path, b);
       }},
      {"first FAT copy zeroed",
       [&](const std::string& path) {
         WriteFileBytes(path, fat + 4, std::vector<uint8_t>(fat_bytes - 4, 0));
       }},
  };
  const std::map<std::string, std::string> kExpected = {{"a/file.jpg", "p1.jpg"},
                                                        {"b/file.gz", "n.gz"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/lost-variant.img";
    std::filesystem::copy_file(clean, path, std::filesystem::copy_options::overwrite_existing);
    c.damage(path);
    if (HaveTools({"fls"})) {
      const std::string listed = testing::OutputOf(dir_, "fls -rd " + Quote(path));
      EXPECT_NE(listed.find("B/file.gz"), std::string::npos) << listed;
    }
    const std::string out = dir_ + "/lost-out";
    std::filesystem::remove_all(out);
    const std::string cmd = "KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") + " " +
                            Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " recover " + Quote(path) +
                            " --keep-paths --to " + Quote(out) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (const auto& [recovered, original] : kExpected) {
      EXPECT_EQ(ReadFileBytes(out + "/" + recovered), ReadFileBytes(dir_ + "/" + original))
          << recovered;
    }
  }
}

}  // namespace
}  // namespace keldrin
