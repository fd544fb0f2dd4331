// exFAT: the structure parsers on hand-made entries, and both engines on volumes made by
// mkfs.exfat and filled through an exFAT mount, compared with The Sleuth Kit and the originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/engine.h"
#include "core/scan_history_index.h"
#include "deep/professional_recovery.h"
#include "deep/sector_dispatch.h"
#include "engines/engine_factory.h"
#include "exfat/exfat_format.h"
#include "exfat/fast_exfat_recovery.h"
#include "platform/platform.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/scan_context_for_tests.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFileBytes;

// --- Hand-made entry sets -----------------------------------------------------------------

struct SetSpec {
  std::u16string name = u"file.txt";
  uint16_t attributes = exfat::kAttrArchive;
  bool in_use = true;
  uint8_t flags = exfat::kFlagAllocationPossible;
  uint32_t first_cluster = 9;
  uint64_t length = 5000;
  uint32_t create_stamp = 0;
  uint8_t create_10ms = 0;
  uint8_t create_offset = 0;
};

// A File entry, its Stream Extension and as many File Name entries as the name needs, with
// the set checksum made as a writer makes it.
std::vector<uint8_t> MakeSet(const SetSpec& spec) {
  const std::size_t names = (spec.name.size() + 14) / 15;
  std::vector<uint8_t> set((2 + names) * 32, 0);
  const uint8_t in_use = spec.in_use ? 0x80 : 0;
  set[0] = 0x05 | in_use;
  set[1] = static_cast<uint8_t>(1 + names);
  set[4] = static_cast<uint8_t>(spec.attributes);
  std::memcpy(&set[8], &spec.create_stamp, 4);
  std::memcpy(&set[12], &spec.create_stamp, 4);
  set[20] = spec.create_10ms;
  set[22] = spec.create_offset;
  set[32] = 0x40 | in_use;
  set[33] = spec.flags;
  set[35] = static_cast<uint8_t>(spec.name.size());
  std::memcpy(&set[40], &spec.length, 8);
  std::memcpy(&set[52], &spec.first_cluster, 4);
  std::memcpy(&set[56], &spec.length, 8);
  for (std::size_t i = 0; i < spec.name.size(); ++i) {
    const std::size_t at = (2 + i / 15) * 32 + 2 + (i % 15) * 2;
    set[(2 + i / 15) * 32] = 0x41 | in_use;
    set[at] = static_cast<uint8_t>(spec.name[i]);
    set[at + 1] = static_cast<uint8_t>(spec.name[i] >> 8);
  }
  const uint16_t sum = exfat::SetChecksum(set, set.size() / 32);
  std::memcpy(&set[2], &sum, 2);
  return set;
}

void FixChecksum(std::vector<uint8_t>& set) {
  const uint16_t sum = exfat::SetChecksum(set, set[1] + 1u);
  std::memcpy(&set[2], &sum, 2);
}

// FILETIME of a UTC calendar time.
uint64_t Filetime(int64_t unix_seconds, int64_t milliseconds = 0) {
  return static_cast<uint64_t>((unix_seconds + 11644473600LL) * 1000 + milliseconds) * 10000;
}

// 2024-02-29 23:59:58 as an exFAT timestamp.
constexpr uint32_t kLeapDayStamp =
    (44u << 25) | (2u << 21) | (29u << 16) | (23u << 11) | (59u << 5) | 29u;
constexpr int64_t kLeapDayUnix = 1709251198;  // 2024-02-29 23:59:58 UTC

TEST(ExfatEntrySet, DecodesNamesTimesAndStreamOfLiveAndDeletedSets) {
  SetSpec spec;
  spec.name = u"Sonnenuntergang ÄÖÜ 日本 – a name over fifteen.jpg";
  spec.flags = exfat::kFlagAllocationPossible | exfat::kFlagNoFatChain;
  spec.create_stamp = kLeapDayStamp;
  spec.create_10ms = 199;     // 1.99 s more
  spec.create_offset = 0x84;  // UTC+1:00, valid
  for (bool in_use : {true, false}) {
    spec.in_use = in_use;
    std::vector<uint8_t> bytes = MakeSet(spec);
    bytes.resize(bytes.size() + 64, 0);  // the directory goes on
    exfat::FileSet set;
    ASSERT_EQ(exfat::ParseFileSet(bytes, &set), exfat::SetStatus::kOk) << in_use;
    EXPECT_EQ(set.in_use, in_use);
    EXPECT_EQ(set.name, "Sonnenuntergang ÄÖÜ 日本 – a name over fifteen.jpg");
    EXPECT_EQ(set.entry_count, 2u + 4u);
    EXPECT_EQ(set.first_cluster, 9u);
    EXPECT_EQ(set.data_length, 5000u);
    EXPECT_TRUE(set.NoFatChain());
    EXPECT_FALSE(set.IsDirectory());
    // Local 23:59:59.99 at UTC+1 is 22:59:59.99 UTC.
    EXPECT_EQ(set.created, Filetime(kLeapDayUnix - 3600 + 1, 990));
    // The modified stamp has no 10 ms part and no valid offset: taken as it stands.
    EXPECT_EQ(set.modified, Filetime(kLeapDayUnix));
  }
}

// Name hashes are made over the up-cased name: the case of a name does not change its hash,
// another name does, and a set's own hash is checked against its name.
TEST(ExfatEntrySet, NameHashesAreOverTheUpCasedName) {
  const exfat::UpcaseTable ascii;
  EXPECT_EQ(exfat::NameHash(u"IMG_0001.jpg", ascii), exfat::NameHash(u"img_0001.JPG", ascii));
  EXPECT_NE(exfat::NameHash(u"IMG_0001.jpg", ascii), exfat::NameHash(u"IMG_0002.jpg", ascii));
  // A table as stored: identity up to 'a', the 26 letters, identity to 0xE4, 0xE4 -> 0xC4.
  std::vector<uint8_t> stored;
  auto put = [&](uint16_t v) {
    stored.push_back(static_cast<uint8_t>(v));
    stored.push_back(static_cast<uint8_t>(v >> 8));
  };
  put(0xFFFF), put(0x61);
  for (char16_t c = u'A'; c <= u'Z'; ++c) put(c);
  put(0xFFFF), put(0xE4 - 0x7B);
  put(0xC4);
  exfat::UpcaseTable table;
  ASSERT_TRUE(table.Load(stored));
  EXPECT_EQ(table.Upcase(u'\u00e4'), u'\u00c4');
  EXPECT_EQ(table.Upcase(u'q'), u'Q');
  EXPECT_EQ(table.Upcase(u'\u00f6'), u'\u00f6');  // past the table's end
  EXPECT_EQ(exfat::NameHash(u"b\u00e4r.txt", table), exfat::NameHash(u"B\u00c4R.TXT", table));
  // Not tables: an odd length, a run past the last character.
  EXPECT_FALSE(exfat::UpcaseTable().Load(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(
      exfat::UpcaseTable().Load(std::vector<uint8_t>{0x41, 0, 0x41, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  SetSpec spec;
  spec.name = u"b\u00e4r.txt";
  std::vector<uint8_t> bytes = MakeSet(spec);
  const uint16_t hash = exfat::NameHash(spec.name, table);
  std::memcpy(&bytes[36], &hash, 2);
  FixChecksum(bytes);
  exfat::FileSet set;
  ASSERT_EQ(exfat::ParseFileSet(bytes, &set), exfat::SetStatus::kOk);
  EXPECT_TRUE(exfat::NameHashMatches(set, table));
  set.name_hash ^= 1;
  EXPECT_FALSE(exfat::NameHashMatches(set, table));
  // Without the volume's table a name beyond ASCII cannot be checked; an ASCII one can.
  EXPECT_TRUE(exfat::NameHashMatches(set, ascii));
  spec.name = u"bar.txt";
  ASSERT_EQ(exfat::ParseFileSet(MakeSet(spec), &set), exfat::SetStatus::kOk);
  EXPECT_FALSE(exfat::NameHashMatches(set, ascii));  // MakeSet leaves the hash 0
  set.name_hash = exfat::NameHash(u"BAR.TXT", ascii);
  EXPECT_TRUE(exfat::NameHashMatches(set, ascii));
}

TEST(ExfatEntrySet, TimestampOffsetsAndImpossibleDates) {
  EXPECT_EQ(exfat::TimestampToFiletime(kLeapDayStamp, 0, 0x80 | (0x80 - 20)),  // UTC-5:00
            Filetime(kLeapDayUnix + 5 * 3600));
  EXPECT_EQ(exfat::TimestampToFiletime(kLeapDayStamp, 250, 0), Filetime(kLeapDayUnix));
  // 2023-02-29 does not exist.
  EXPECT_EQ(exfat::TimestampToFiletime((43u << 25) | (2u << 21) | (29u << 16), 0, 0), 0u);
  EXPECT_EQ(exfat::TimestampToFiletime(0, 0, 0), 0u);
}

TEST(ExfatEntrySet, HostileSetsAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    exfat::SetStatus expected;
  };
  const Case cases[] = {
      {"checksum", [](std::vector<uint8_t>& s) { s[40] ^= 1; }, exfat::SetStatus::kChecksum},
      {"secondaries past the data",
       [](std::vector<uint8_t>& s) {
         s[1] = 255;
         FixChecksum(s);
       },
       exfat::SetStatus::kPastBuffer},
      {"one secondary", [](std::vector<uint8_t>& s) { s[1] = 1; },
       exfat::SetStatus::kSecondaryCount},
      {"name longer than its entries",
       [](std::vector<uint8_t>& s) {
         s[35] = 40;
         FixChecksum(s);
       },
       exfat::SetStatus::kNameEntries},
      {"empty name",
       [](std::vector<uint8_t>& s) {
         s[35] = 0;
         FixChecksum(s);
       },
       exfat::SetStatus::kNameLength},
      {"half deleted",
       [](std::vector<uint8_t>& s) {
         s[64] &= 0x7F;
         FixChecksum(s);
       },
       exfat::SetStatus::kMixedInUse},
      {"no stream",
       [](std::vector<uint8_t>& s) {
         s[32] = 0xC1;
         FixChecksum(s);
       },
       exfat::SetStatus::kNoStream},
      {"not a file", [](std::vector<uint8_t>& s) { s[0] = 0x83; }, exfat::SetStatus::kNotFileEntry},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> set = MakeSet(SetSpec{});
    c.spoil(set);
    exfat::FileSet out;
    EXPECT_EQ(exfat::ParseFileSet(set, &out), c.expected) << c.what;
  }
}

TEST(ExfatEntrySet, LongNamesAreCutAtACharacterBoundary) {
  SetSpec spec;
  spec.name = std::u16string(255, u'日');  // 765 bytes of UTF-8
  std::vector<uint8_t> bytes = MakeSet(spec);
  exfat::FileSet set;
  ASSERT_EQ(exfat::ParseFileSet(bytes, &set, 259), exfat::SetStatus::kOk);
  EXPECT_EQ(set.name.size(), 258u);
  EXPECT_EQ(platform::Utf8ToUtf16(set.name), std::u16string(86, u'日'));
}

TEST(ExfatEntrySet, DirectorySectorTestTakesSetsAndLeavesOtherData) {
  std::vector<uint8_t> sector(512, 0);
  std::vector<uint8_t> set = MakeSet(SetSpec{});
  std::memcpy(sector.data() + 96, set.data(), set.size());
  EXPECT_TRUE(exfat::LooksLikeDirectorySector(sector));
  // A set that runs into the next sector is judged by its part in this one.
  std::vector<uint8_t> tail(512, 0);
  std::memcpy(tail.data() + 448, set.data(), 64);
  EXPECT_TRUE(exfat::LooksLikeDirectorySector(tail));
  sector[96 + 40] ^= 1;  // checksum no longer matches
  EXPECT_FALSE(exfat::LooksLikeDirectorySector(sector));
  EXPECT_FALSE(exfat::LooksLikeDirectorySector(testing::PatternBytes(512, 7)));

  // The dispatcher asks the test only when told the target is exFAT.
  struct Target : DispatchTarget {
    std::vector<std::string> calls;
    void FileRecord(const uint8_t*, std::size_t, uint64_t) override {}
    void FolderStart(const uint8_t*, uint64_t) override {}
    void DirectorySector(const uint8_t*, uint64_t s) override {
      calls.push_back("fat " + std::to_string(s));
    }
    void ExfatDirectorySector(const uint8_t*, uint64_t s) override {
      calls.push_back("exfat " + std::to_string(s));
    }
    int32_t Carve(const uint8_t*, uint64_t s, uint64_t*) override {
      calls.push_back("carve " + std::to_string(s));
      return kStatusBadArgument;
    }
    bool ReadAhead(uint64_t, std::size_t, uint8_t*) override { return false; }
  };
  SectorDispatcher dispatcher(512);
  Target off, on;
  dispatcher.Dispatch(off, tail.data(), tail.size(), 40);
  dispatcher.SetExfat(true);
  dispatcher.Dispatch(on, tail.data(), tail.size(), 40);
  EXPECT_EQ(on.calls, std::vector<std::string>{"exfat 40"});
  EXPECT_TRUE(std::find(off.calls.begin(), off.calls.end(), "exfat 40") == off.calls.end());
}

// --- Volumes made by the real tools -------------------------------------------------------

bool HaveExfatTools() {
  return platform::PathExists("/dev/fuse") &&
         testing::HaveTools({"mkfs.exfat", "losetup", "fls", "convert"}) &&
         (testing::HaveTool("mount.exfat-fuse") ||
          testing::OutputOf("/", "grep -w exfat /proc/filesystems").find("exfat") !=
              std::string::npos);
}

struct Volume {
  TempDir dir;
  std::string image, keep, log;
  bool made = false;
};

// One volume per kind, made once for the whole program.
Volume& VolumeOf(const std::string& kind) {
  // Destroyed at exit, which removes the images with their folder.
  static std::map<std::string, std::unique_ptr<Volume>> volumes;
  std::unique_ptr<Volume>& v = volumes[kind];
  if (v) return *v;
  v = std::make_unique<Volume>();
  v->image = v->dir.File("volume.img");
  v->keep = v->dir.File("keep");
  const std::string options = kind == "4096"          ? "--sector-size 4096"
                              : kind == "reformatted" ? "--reformat"
                                                      : "";
  const std::string script =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/exfat/make_exfat_volume.sh";
  const std::string log = v->dir.File("make.log");
  v->made = RunTool(script + " " + testing::Quote(v->image) + " " + testing::Quote(v->keep) + " " +
                    options + " >" + testing::Quote(log) + " 2>&1");
  v->log = testing::OutputOf("/", "cat " + testing::Quote(log));
  return *v;
}

// Deleted regular files that fls lists, by path (TSK's own orphan folder left out).
std::set<std::string> DeletedByTsk(const std::string& image) {
  std::set<std::string> out;
  std::istringstream lines(testing::OutputOf("/", "fls -r -d -p " + testing::Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("r/r * ", 0) != 0) continue;
    const std::string path = line.substr(line.find('\t') + 1);
    if (path.rfind("$OrphanFiles", 0) != 0) out.insert(path);
  }
  return out;
}

std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class ExfatVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveExfatTools()) GTEST_SKIP() << "mkfs.exfat, an exFAT mount (FUSE, root) or TSK missing";
    home_ = std::make_unique<TempDir>();
    scan_ = std::make_unique<testing::TestScanContext>(home_->File("data"));
  }
  const ScanContext& Context() const { return scan_->Context(); }
  void Use(const std::string& kind) {
    volume_ = &VolumeOf(kind);
    ASSERT_TRUE(volume_->made) << volume_->log;
  }

  // Every file record below folder, by path, recursively.
  static void Walk(IFileRecoveryParse& engine, const ScanRecord* folder, uint32_t level,
                   const std::string& prefix, std::map<std::string, ScanRecord>& out) {
    std::vector<ScanRecord> children;
    ASSERT_EQ(engine.ListChildren(folder, level, children), 0);
    for (const ScanRecord& r : children) {
      const std::string path = prefix + std::string(r.Name());
      if (r.IsFolder()) {
        Walk(engine, &r, level + 1, path + "/", out);
      } else {
        out[path] = r;
      }
    }
  }

  Volume* volume_ = nullptr;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<testing::TestScanContext> scan_;
};

// The volume of 512-byte or of 4096-byte sectors.
class ExfatSectorSizes : public ExfatVolume, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ExfatVolume::SetUp();
    if (!IsSkipped()) Use(GetParam());
  }
};

TEST_P(ExfatSectorSizes, FastScanListsWhatTskListsAndRecoversTheOriginals) {
  auto engine = CreateEngineForImage(Context(), volume_->image, 'E', false);
  auto* fast = dynamic_cast<CFastExfatRecovery*>(engine.get());
  ASSERT_NE(fast, nullptr);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  // Every name hash the mount wrote matches, over the volume's own up-case table (the Unicode
  // names included).
  EXPECT_EQ(fast->Skips().name_hash, 0u);
  std::map<std::string, ScanRecord> found;
  Walk(*engine, nullptr, 0, "", found);

  std::set<std::string> listed;
  for (const auto& [path, r] : found) listed.insert(path);
  EXPECT_EQ(listed, DeletedByTsk(volume_->image));
  EXPECT_EQ(listed, FilesUnder(fs::path(volume_->keep) / "deleted"));

  TempDir out;
  for (const auto& [path, r] : found) {
    EXPECT_EQ(uint32_t{r.deleted}, 1u) << path;
    EXPECT_EQ(uint32_t{r.content_check_passed}, 1u) << path;
    const std::string target = out.File(std::to_string(r.record_id));
    ASSERT_EQ(engine->Recover(&r, target, 0), 0) << path;
    EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(volume_->keep + "/deleted/" + path)) << path;
  }
}

TEST_P(ExfatSectorSizes, DamagedMainBootRegionFallsBackToTheBackup) {
  const uint32_t sector = GetParam() == "4096" ? 4096 : 512;
  std::vector<uint8_t> head = ReadFileBytes(volume_->image, 0, exfat::kBootRegionsMaxBytes);
  exfat::BootResult sound = exfat::ParseBootRegion(head);
  ASSERT_EQ(sound.status, exfat::BootStatus::kMain);
  EXPECT_EQ(sound.volume.bytes_per_sector, sector);

  // Flags and percent in use change on every mount and are outside the checksum.
  std::vector<uint8_t> flags = head;
  flags[106] ^= 2;
  flags[112] = 77;
  EXPECT_EQ(exfat::ParseBootRegion(flags).status, exfat::BootStatus::kMain);
  std::vector<uint8_t> extended = head;
  extended[3 * sector + 10] ^= 0x40;
  exfat::BootResult backup = exfat::ParseBootRegion(extended);
  EXPECT_EQ(backup.status, exfat::BootStatus::kBackup);
  EXPECT_EQ(backup.main_problem, exfat::BootStatus::kBadChecksum);
  EXPECT_EQ(backup.volume.cluster_heap_offset, sound.volume.cluster_heap_offset);
  extended[(12 + 3) * sector + 10] ^= 0x40;
  EXPECT_EQ(exfat::ParseBootRegion(extended).status, exfat::BootStatus::kBadChecksum);
  std::vector<uint8_t> shift = head;
  shift[108] = 13;
  shift[12 * sector + 108] = 13;
  EXPECT_EQ(exfat::ParseBootRegion(shift).status, exfat::BootStatus::kBadGeometry);
  EXPECT_EQ(exfat::ParseBootRegion(std::span(head).first(100)).status,
            exfat::BootStatus::kTooShort);

  // The whole main sector wiped: the factories still know the volume and the scan its files.
  TempDir dir;
  const std::string copy = dir.File("wiped.img");
  fs::copy_file(volume_->image, copy);
  WriteFileBytes(copy, 0, std::vector<uint8_t>(sector, 0));
  auto engine = CreateEngineForImage(Context(), copy, 0, false);
  auto* fast = dynamic_cast<CFastExfatRecovery*>(engine.get());
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->BootStatus(), exfat::BootStatus::kBackup);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  std::map<std::string, ScanRecord> found;
  Walk(*engine, nullptr, 0, "", found);
  EXPECT_EQ(found.size(), FilesUnder(fs::path(volume_->keep) / "deleted").size());
}

// Finds the entry set of the deleted file called name (its File entry's byte offset).
uint64_t FindSet(const std::vector<uint8_t>& image, const std::u16string& name) {
  for (uint64_t at = 0; at + 96 <= image.size(); at += 32) {
    const uint8_t* e = image.data() + at;
    if ((e[0] & 0x7F) != 0x05 || (e[32] & 0x7F) != 0x40 || e[35] != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const uint64_t c = at + (2 + i / 15) * 32 + 2 + (i % 15) * 2;
      same = LoadLe16(image.data() + c) == name[i];
    }
    if (same) return at;
  }
  return 0;
}

// A deleted file of 4400 MiB on a volume of a sparse image: its length needs more than 32 bits,
// and its clusters lie past 4 GiB of the medium. Checked with a hash of what was written, not a
// copy of it: a picture at the start, zeros, the GPL past the 4 GiB mark, zeros to the end.
TEST_F(ExfatVolume, AFileOver4GiBComesBackByteExact) {
  TempDir dir;
  // The mount writes the file's zeros and the recovery writes the file: about 4.4 GiB at a time
  // on a disk other test runs share.
  if (platform::FreeBytesAt(dir.path().string()) < (12ull << 30)) {
    GTEST_SKIP() << "needs 12 GiB free beside the test folder";
  }
  const std::string image = dir.File("large.img");
  const std::string script = R"(set -e
truncate -s 4600M large.img
convert -size 320x240 plasma:fractal -seed 7 -quality 85 start.jpg
loop=$(losetup -f --show large.img)
mnt=$(mktemp -d)
trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$loop" 2>/dev/null || true; rmdir "$mnt"' EXIT
mkfs.exfat -c 32768 "$loop" >/dev/null
mount -t exfat "$loop" "$mnt" 2>/dev/null || mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
cp start.jpg "$mnt/large video.jpg"
truncate -s 4400M "$mnt/large video.jpg"
dd if=/usr/share/common-licenses/GPL-3 of="$mnt/large video.jpg" bs=1M seek=4300 conv=notrunc 2>/dev/null
cp start.jpg "$mnt/kept.jpg"
rm "$mnt/large video.jpg"
sync
umount "$mnt"
# The zeros the mount wrote go back to holes: the image costs a few megabytes from here on.
fallocate --dig-holes large.img
jpg=$(stat -c %s start.jpg)
gpl=$(stat -c %s /usr/share/common-licenses/GPL-3)
{ cat start.jpg; head -c $((4300 * 1048576 - jpg)) /dev/zero; cat /usr/share/common-licenses/GPL-3;
  head -c $((100 * 1048576 - gpl)) /dev/zero; } | sha256sum | cut -d' ' -f1 > want.sha
)";
  ASSERT_EQ(testing::RunIn(dir.path().string(), script), 0);

  auto engine = CreateEngineForImage(Context(), image, 'E', false);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  std::map<std::string, ScanRecord> found;
  Walk(*engine, nullptr, 0, "", found);
  ASSERT_EQ(found.count("large video.jpg"), 1u);
  const ScanRecord big = found["large video.jpg"];
  EXPECT_EQ(uint64_t{big.size}, 4400ull << 20);
  EXPECT_EQ(uint32_t{big.content_check_passed}, 1u);
  const std::string out = dir.File("recovered.jpg");
  ASSERT_EQ(engine->Recover(&big, out, 0), 0);
  const std::string got = testing::OutputOf(
      dir.path().string(), "sha256sum " + testing::Quote(out) + " | cut -d' ' -f1");
  platform::RemoveFile(out);
  EXPECT_EQ(got, testing::OutputOf(dir.path().string(), "cat want.sha"));
}

TEST_F(ExfatVolume, HostileEntriesAndChainsAreSkippedWithAReason) {
  Use("512");
  TempDir dir;
  const std::string copy = dir.File("hostile.img");
  std::vector<uint8_t> image = ReadFileBytes(volume_->image);
  // IMG_0002.JPG: its chain made to loop on itself, the flag that says there is none cleared.
  const uint64_t photo = FindSet(image, u"IMG_0002.JPG");
  ASSERT_NE(photo, 0u);
  image[photo + 33] &= static_cast<uint8_t>(~exfat::kFlagNoFatChain);
  const uint32_t photo_cluster = LoadLe32(&image[photo + 52]);
  const uint32_t fat = LoadLe32(&image[80]) * 512;
  std::memcpy(&image[fat + 4 * photo_cluster], &photo_cluster, 4);
  std::vector<uint8_t> set(image.begin() + photo, image.begin() + photo + 96);
  FixChecksum(set);
  std::copy(set.begin(), set.end(), image.begin() + photo);
  // The deleted "Album 1" folder sent outside the heap, the pdf's set claiming 255 entries.
  const uint64_t album = FindSet(image, u"Album 1");
  ASSERT_NE(album, 0u);
  const uint32_t outside = 0xFFFFFF00;
  std::memcpy(&image[album + 52], &outside, 4);
  set.assign(image.begin() + album, image.begin() + album + 96);
  FixChecksum(set);
  std::copy(set.begin(), set.end(), image.begin() + album);
  const uint64_t pdf = FindSet(image, u"annual report.pdf");
  ASSERT_NE(pdf, 0u);
  image[pdf + 1] = 255;
  // track2.wav's first cluster taken by a live file: marked in the allocation bitmap.
  const uint64_t track = FindSet(image, u"track2.wav");
  ASSERT_NE(track, 0u);
  const exfat::Volume v = exfat::ParseBootRegion(image).volume;
  const uint64_t root = v.ClusterOffset(v.root_cluster);
  uint64_t bitmap = 0;
  for (uint64_t at = root; at < root + v.ClusterBytes() && !bitmap; at += 32) {
    if (image[at] == exfat::kTypeBitmap) bitmap = v.ClusterOffset(LoadLe32(&image[at + 20]));
  }
  ASSERT_NE(bitmap, 0u);
  const uint32_t taken = LoadLe32(&image[track + 52]) - 2;
  image[bitmap + taken / 8] |= static_cast<uint8_t>(1u << (taken % 8));
  // cover.png's name hash changed and its checksum made again, as a tool that renames without
  // the hash leaves it.
  const uint64_t cover = FindSet(image, u"cover.png");
  ASSERT_NE(cover, 0u);
  image[cover + 36] ^= 0x5A;
  set.assign(image.begin() + cover, image.begin() + cover + 96);
  FixChecksum(set);
  std::copy(set.begin(), set.end(), image.begin() + cover);
  WriteFileBytes(copy, image);

  CFastExfatRecovery engine(Context());
  ASSERT_EQ(engine.OpenImage(copy, 0), 0);
  ASSERT_EQ(engine.Scan(nullptr), 0);
  EXPECT_GE(engine.Skips().clusters_outside, 1u);
  EXPECT_GE(engine.Skips().bad_sets, 1u);
  EXPECT_GE(engine.Skips().broken_chains, 1u);
  std::map<std::string, ScanRecord> found;
  Walk(engine, nullptr, 0, "", found);
  EXPECT_EQ(found.count("Documents/Reports/annual report.pdf"), 0u);
  EXPECT_EQ(found.count("Music/Album 1/track1.wav"), 0u);
  ASSERT_EQ(found.count("Music/Album 2/track2.wav"), 1u);
  EXPECT_EQ(uint32_t{found["Music/Album 2/track2.wav"].content_check_passed}, 0u);
  EXPECT_EQ(uint32_t{found["Music/Album 3/track3.wav"].content_check_passed}, 1u);
  // Counted as suspect, and listed as it is: the set checksum still vouches for its entries.
  EXPECT_EQ(engine.Skips().name_hash, 1u);
  ASSERT_EQ(found.count("Music/cover.png"), 1u);
  EXPECT_EQ(uint32_t{found["Music/cover.png"].content_check_passed}, 1u);
  // The broken chain falls back to the free clusters from the first one: the photo survives.
  ASSERT_EQ(found.count("DCIM/100CAMERA/IMG_0002.JPG"), 1u);
  const std::string target = dir.File("photo.jpg");
  ASSERT_EQ(engine.Recover(&found["DCIM/100CAMERA/IMG_0002.JPG"], target, 0), 0);
  EXPECT_EQ(ReadFileBytes(target),
            ReadFileBytes(volume_->keep + "/deleted/DCIM/100CAMERA/IMG_0002.JPG"));
}

TEST_F(ExfatVolume, DeepScanOfTheReformattedVolumeRebuildsFoldersWithNames) {
  Use("reformatted");
  // The quick format left a volume with nothing on it.
  EXPECT_TRUE(DeletedByTsk(volume_->image).empty() ||
              testing::OutputOf("/", "fls " + testing::Quote(volume_->image)).find("DCIM") ==
                  std::string::npos);
  auto engine = CreateEngineForImage(Context(), volume_->image, 0, true);
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(engine->Scan(nullptr), 0);
  EXPECT_EQ(deep->ExfatRebuilder().SuspectNames(), 0u);
  std::map<std::string, ScanRecord> rebuilt;
  Walk(deep->ExfatRebuilder(), nullptr, 0, "", rebuilt);

  // The old root was overwritten by the new one: top folders come back as lost folders, with
  // everything below them under its own name.
  std::set<std::string> originals = FilesUnder(fs::path(volume_->keep) / "deleted");
  for (const std::string& f : FilesUnder(fs::path(volume_->keep) / "live")) originals.insert(f);
  std::map<std::string, std::string> by_tail;  // path below the top folder -> original path
  for (const std::string& path : originals) {
    const std::size_t slash = path.find('/');
    if (slash != std::string::npos) by_tail[path.substr(slash + 1)] = path;
  }
  std::set<std::string> back;
  TempDir out;
  for (const auto& [path, r] : rebuilt) {
    ASSERT_EQ(path.rfind("LostFolder", 0), 0u) << path;
    const std::string tail = path.substr(path.find('/') + 1);
    auto it = by_tail.find(tail);
    if (it == by_tail.end()) continue;
    back.insert(it->second);
    if (it->second == "Documents/fragmented.jpg") continue;  // no FAT left to follow
    const std::string target = out.File(std::to_string(r.record_id));
    ASSERT_EQ(engine->Recover(&r, target, 0), 0) << path;
    const std::string kind =
        originals.count(it->second) && fs::exists(volume_->keep + "/deleted/" + it->second)
            ? "/deleted/"
            : "/live/";
    EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(volume_->keep + kind + it->second)) << path;
  }
  std::set<std::string> expected;
  for (const auto& [tail, path] : by_tail) expected.insert(path);
  EXPECT_EQ(back, expected);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExfatSectorSizes, ::testing::Values("512", "4096"),
                         [](const auto& info) { return "Sectors" + info.param; });

}  // namespace
}  // namespace keldrin
