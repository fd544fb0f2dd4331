/*
 * Builds 32-byte FAT short-name, long-name and dot entries by hand and packs them into zero-filled
 * 512-byte sectors. It then checks what the library's time conversion, name checksum, entry
 * validity, folder-start and directory-sector predicates accept or reject. Tables of named cases
 * run under SCOPED_TRACE, so a failure names its case. One test formats a real image with
 * mkfs.vfat and mtools, when present, and reads boot sector fields to reach the root and a folder.
 * The FatDirCursor tests feed a buffer, call Next until it returns nothing, then read AtEndMark or
 * PendingLongNameStart, and feed a second buffer to continue a long name.
 */
#include "fat/dir_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fat/fat_entry_fields.h"

namespace keldrin {
namespace {

// Packs the years since 1980 into bits 9 and up, the month into bits 5 to 8 and the day into bits
// 0 to 4. There is no range check, so tests can build impossible dates. For example, FatDate(2020,
// 5, 17) is (40 << 9) | (5 << 5) | 17 = 20657.
constexpr uint16_t FatDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// The hour goes to bits 11 and up, the minute to bits 5 to 10, and the seconds, halved, to bits 0
// to 4, so odd seconds round down. For example, FatTime(12, 30, 10) is (12 << 11) | (30 << 5) | 5
// = 25541.
constexpr uint16_t FatTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

using Entry = std::array<uint8_t, 32>;

// Writes little-endian, low byte first, as FAT stores its fields.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An archived file entry with plausible times.
Entry FileEntry(const char* name11 = "README  TXT", uint8_t attribute = 0x20) {
  // Field offsets: 11 attribute, 14 and 16 creation time and date, 18 access date, 22 and 24 write
  // time and date, 26 low cluster word, 28 size; all other bytes stay 0. Cluster 3 and size 1234
  // give a non-empty file a cluster, which the validity cases rely on.
  Entry e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attribute;
  Put16(&e[14], FatTime(12, 30, 10));
  Put16(&e[16], FatDate(2020, 5, 17));
  Put16(&e[18], FatDate(2020, 5, 18));
  Put16(&e[22], FatTime(13, 0, 0));
  Put16(&e[24], FatDate(2020, 5, 18));
  Put16(&e[26], 3);
  Put32(&e[28], 1234);
  return e;
}

// Puts the sequence at byte 0, attribute 0x0F, the checksum at byte 13, and 13 UTF-16 units at the
// fixed offsets in kCharAt. The terminating 0 is written and every later slot gets 0xFFFF. For
// u"a", slot 0 holds 'a', slot 1 holds 0 and slots 2 to 12 hold 0xFFFF. A part of exactly 13
// units, like u"abcdefghijklm", fills every slot with no terminator.
Entry LongNameEntry(uint8_t sequence, uint8_t checksum, const char16_t* part) {
  Entry e{};
  e[0] = sequence;
  e[11] = 0x0F;
  e[13] = checksum;
  static constexpr int kCharAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  bool ended = false;
  for (int i = 0; i < 13; ++i) {
    // The flag is set only after writing, so the terminator itself lands in its slot and part is
    // never read past it.
    const char16_t c = ended ? 0xFFFF : part[i];
    Put16(&e[kCharAt[i]], c);
    if (!ended && part[i] == 0) ended = true;
  }
  return e;
}

// Writes "." or ".." padded with spaces, with folder attribute 0x10. Both kinds get identical
// times, which IsFolderStartSector needs; cluster and size stay 0.
Entry DotEntry(bool dot_dot) {
  Entry e{};
  std::memset(e.data(), ' ', 11);
  e[0] = '.';
  if (dot_dot) e[1] = '.';
  e[11] = 0x10;
  Put16(&e[14], FatTime(9, 0, 0));
  Put16(&e[16], FatDate(2021, 1, 2));
  Put16(&e[18], FatDate(2021, 1, 2));
  Put16(&e[22], FatTime(9, 0, 0));
  Put16(&e[24], FatDate(2021, 1, 2));
  return e;
}

// Copies entries back to back from offset 0. The zero bytes after the last one begin with a 0 name
// byte, which serves as the end mark, and Sector({}) is all zero.
std::vector<uint8_t> Sector(std::initializer_list<Entry> entries) {
  std::vector<uint8_t> s(512, 0);
  std::size_t at = 0;
  for (const Entry& e : entries) {
    std::memcpy(s.data() + at, e.data(), e.size());
    at += e.size();
  }
  return s;
}

TEST(FatTimes, ConvertCalendarValuesAsStored) {
  // Two fixed dates anchor the absolute scale; the checks below compare conversions with each
  // other.
  EXPECT_EQ(FatDateTimeToFiletime(FatDate(1990, 1, 1), 0, 0), 0x01B41E2A18D64000ULL);
  EXPECT_EQ(FatDateTimeToFiletime(FatDate(2050, 1, 1), 0, 0), 0x01F7630BE39D8000ULL);
  // Hundredths above 100 carry into the seconds; only tens of milliseconds are kept.
  // 159 hundredths: one more second and 590 ms, of which 50 are kept.
  EXPECT_EQ(FatDateTimeToFiletime(FatDate(2024, 2, 29), FatTime(23, 59, 56), 159),
            FatDateTimeToFiletime(FatDate(2024, 2, 29), FatTime(23, 59, 56), 0) + 10'500'000);
  // The gap from 28 February to 1 March 2024 is two days, so the leap day is counted.
  EXPECT_EQ(FatDateTimeToFiletime(FatDate(2024, 3, 1), 0, 0) -
                FatDateTimeToFiletime(FatDate(2024, 2, 28), 0, 0),
            2ULL * 86400 * 10'000'000);
  // Values no calendar has convert to 0.
  struct Bad {
    const char* name;
    uint16_t date, time;
  };
  // Each case breaks one field. "second 60" is the raw value 30 because the seconds field counts
  // two-second steps. The all-zero date has month 0 and day 0.
  const Bad kBad[] = {{"month 0", FatDate(2000, 0, 1), 0},
                      {"month 13", FatDate(2000, 13, 1), 0},
                      {"day 0", FatDate(2000, 1, 0), 0},
                      {"29 February of a common year", FatDate(2023, 2, 29), 0},
                      {"hour 24", FatDate(2000, 1, 1), FatTime(24, 0, 0)},
                      {"minute 60", FatDate(2000, 1, 1), FatTime(0, 60, 0)},
                      {"second 60", FatDate(2000, 1, 1), static_cast<uint16_t>(30)},
                      {"all zero", 0, 0}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(FatDateTimeToFiletime(b.date, b.time, 0), 0u);
  }
  // The default entry's hundredths byte is 0, so creation is converted with 0. Access has only a
  // date, so its time is midnight.
  const Entry e = FileEntry();
  const DirEntryTimes t = EntryTimes(e);
  EXPECT_EQ(t.created, FatDateTimeToFiletime(FatDate(2020, 5, 17), FatTime(12, 30, 10), 0));
  EXPECT_EQ(t.accessed, FatDateTimeToFiletime(FatDate(2020, 5, 18), 0, 0));
  EXPECT_EQ(t.modified, FatDateTimeToFiletime(FatDate(2020, 5, 18), FatTime(13, 0, 0), 0));
}

TEST(FatShortNameChecksum, RotatesAndAdds) {
  // Only a pointer is passed, so the 11 name bytes are read without a length. The same function's
  // result must later match the checksum byte of long-name parts.
  EXPECT_EQ(ShortNameChecksum(reinterpret_cast<const uint8_t*>("README  TXT")), 0x73);
}

TEST(FatDirEntry, ValidityCases) {
  struct Case {
    const char* name;
    Entry entry;
    bool valid;
  };
  // Returns a changed copy with bytes written from offset at, so calls nest to patch several
  // fields of one entry.
  auto with = [](Entry e, std::size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) e[at++] = b;
    return e;
  };
  // Changes only the creation time and date of the default archived file.
  auto created = [](int y, int mo, int d, int h, int mi, int s) {
    Entry e = FileEntry();
    Put16(&e[14], FatTime(h, mi, s));
    Put16(&e[16], FatDate(y, mo, d));
    return e;
  };
  // A folder marked deleted (0xE5 at byte 0) whose size is overwritten to 1. The live folder case,
  // with size 1234, fails while this one passes, so deleted entries escape the size rule just as
  // they escape the time range.
  const Entry deleted_dir = with(with(FileEntry("SUB        ", 0x10), 0, {0xE5}), 28, {1, 0, 0, 0});
  // In the long-name case, bytes 1 to 4 are overwritten with "Read", so lower case sits where a
  // short name's letters would be, yet attribute 0x0F lets it pass. For creation times, 1989-12-31
  // fails, 2050-01-01 00:00:00 passes, and two seconds later fails. A label passes only with
  // cluster and size 0, and 0x28 fails. Long-name sequence 0x52 passes and 0x53 fails.
  const Case kCases[] = {
      {"archived file", FileEntry(), true},
      {"lower-case short name", FileEntry("ReadMe  TXT"), false},
      {"long-name part with lower case in the same places",
       with(LongNameEntry(0x41, 0x73, u"ReadMe"), 1, {'R', 'e', 'a', 'd'}), true},
      {"name with '?'", FileEntry("READ?   TXT"), false},
      {"name with a dot", FileEntry("READ.   TXT"), false},
      {"name with a high byte", FileEntry("R\xC9SUM\xC9  TXT"), true},
      {"created 1989-12-31", created(1989, 12, 31, 23, 59, 58), false},
      {"created 2050-01-01 00:00:00", created(2050, 1, 1, 0, 0, 0), true},
      {"created 2050-01-01 00:00:02", created(2050, 1, 1, 0, 0, 2), false},
      {"deleted, times out of range", with(created(1985, 1, 1, 0, 0, 0), 0, {0xE5}), true},
      {"no archive or folder bit", FileEntry("README  TXT", 0x01), false},
      {"empty file with a cluster", with(FileEntry(), 28, {0, 0, 0, 0}), false},
      {"volume label", with(with(FileEntry("LABEL      ", 0x08), 26, {0, 0}), 28, {0, 0, 0, 0}),
       true},
      {"volume label with a size", with(FileEntry("LABEL      ", 0x08), 26, {0, 0}), false},
      {"label bit beside others", FileEntry("README  TXT", 0x28), false},
      {"read-only folder", FileEntry("SUB        ", 0x11), false},
      {"reserved attribute bit", FileEntry("README  TXT", 0x60), false},
      {"folder with a size", FileEntry("SUB        ", 0x10), false},
      {"deleted folder with a size", deleted_dir, true},
      {"long-name sequence 18", LongNameEntry(0x52, 1, u"a"), true},
      {"long-name sequence 19", LongNameEntry(0x53, 1, u"a"), false},
      {"deleted long-name part", LongNameEntry(0xE5, 1, u"a"), true},
      {"long-name part with a cluster", with(LongNameEntry(0x41, 1, u"a"), 26, {1, 0}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidDirEntry(c.entry), c.valid);
  }
  // A span one byte short of an entry is rejected.
  EXPECT_FALSE(IsValidDirEntry(std::span<const uint8_t>(FileEntry().data(), 31)));
}

TEST(FatDirEntry, FolderStartNeedsEqualTimes) {
  const auto start = Sector({DotEntry(false), DotEntry(true), FileEntry()});
  // A dot entry, a dot-dot entry and a file, in that order, are taken as the first sector of a
  // folder.
  EXPECT_TRUE(IsFolderStartSector(start));
  // A whole sector may be passed as the entry; its first 32 bytes are the dot entry, which passes.
  EXPECT_TRUE(IsValidDirEntry(start));

  Entry later = DotEntry(true);
  // Two seconds is one step of the time field, the smallest change that makes the two write times
  // differ.
  Put16(&later[22], FatTime(9, 0, 2));
  const auto differs = Sector({DotEntry(false), later});
  EXPECT_FALSE(IsFolderStartSector(differs));
  // 63 bytes is one short of the two dot entries.
  EXPECT_FALSE(IsFolderStartSector(std::span<const uint8_t>(start.data(), 63)));
  const auto swapped = Sector({DotEntry(true), DotEntry(false)});
  // ".." before "." fails, so order matters.
  EXPECT_FALSE(IsFolderStartSector(swapped));
}

TEST(FatDirEntry, DirectorySectorCases) {
  // The checksum of the default short name, so long-name parts built with it belong to
  // FileEntry().
  const uint8_t sum = ShortNameChecksum(reinterpret_cast<const uint8_t*>("README  TXT"));
  Entry deleted = FileEntry();
  deleted[0] = 0xE5;
  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    bool passes;
  };
  // An all-zero sector fails. A deleted long-name part passes with checksum 0x11, unrelated to its
  // deleted short entry. A chain whose parts carry different checksums fails. Sixteen full parts
  // may run to the sector's end with no short entry. "\xC9" and "A..." are separate literals
  // because a hex escape would otherwise swallow the hex digit A; a plain letter after a high byte
  // fails.
  std::vector<Case> cases = {
      {"first byte 0", Sector({}), false},
      {"two entries then zeros", Sector({FileEntry(), FileEntry("NOTES   DOC")}), true},
      {"long name then its short entry",
       Sector({LongNameEntry(0x41, sum, u"readme.txt"), FileEntry()}), true},
      {"long name with another checksum",
       Sector({LongNameEntry(0x41, static_cast<uint8_t>(sum + 1), u"readme.txt"), FileEntry()}),
       false},
      {"long name of a deleted short entry",
       Sector({LongNameEntry(0xE5, 0x11, u"readme.txt"), deleted}), true},
      {"chain with a changing checksum",
       Sector(
           {LongNameEntry(0x42, sum, u"x"), LongNameEntry(0x01, 0x11, u"readme.txt"), FileEntry()}),
       false},
      {"long name running to the end of the sector",
       [&] {
         auto s = Sector({});
         for (int i = 0; i < 16; ++i) {
           // Uses sequences 1 to 16, without the 0x40 bit that 0x41 and 0x42 carry elsewhere, each
           // holding 13 units with no terminator.
           const Entry e = LongNameEntry(static_cast<uint8_t>(i + 1), sum, u"abcdefghijklm");
           std::memcpy(s.data() + 32 * i, e.data(), 32);
         }
         return s;
       }(),
       true},
      {"short entry with creation time 0",
       [&] {
         // A creation time and date of 0 is no valid date. The sector test catches it even though
         // the deleted mark lets the entry itself pass.
         Entry e = FileEntry();
         Put16(&e[14], 0);
         Put16(&e[16], 0);
         e[0] = 0xE5;  // deleted, so the validity test lets it through
         return Sector({FileEntry(), e});
       }(),
       false},
      {"space inside the name", Sector({FileEntry(), FileEntry("READ ME TXT")}), false},
      {"ASCII after a high byte",
       Sector({FileEntry("\xC9"
                         "A      TXT")}),
       false},
      {"deleted mark is not a lead byte", Sector({deleted}), true},
      {"invalid entry", Sector({FileEntry("README  TXT", 0x01)}), false},
  };
  // Byte 200 lies in the zero run after the end mark at offset 64; one non-zero byte there makes
  // the sector fail.
  auto after_end = Sector({FileEntry(), FileEntry("NOTES   DOC")});
  after_end[200] = 1;
  cases.push_back({"a byte after the end mark", after_end, false});
  auto repeating = Sector({FileEntry()});
  // Copies bytes 1 to 14 of the entry to bytes 17 to 30, so the entry repeats itself at a 16-byte
  // stride, and the sector fails.
  for (std::size_t k = 1; k <= 14; ++k) repeating[k + 16] = repeating[k];
  cases.push_back({"16-byte repeat", repeating, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDirectorySector(c.sector), c.passes);
  }
  // A span shorter than one entry fails.
  EXPECT_FALSE(IsDirectorySector(std::span<const uint8_t>(cases[1].sector.data(), 31)));
}

TEST(FatDirEntry, RandomSectorsAreNoDirectories) {
  // A fixed seed makes the 2000 sectors the same on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> s(512);
  int passed = 0;
  for (int i = 0; i < 2000; ++i) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    passed += IsDirectorySector(s) ? 1 : 0;
    // The result is ignored; the call only has to cope with arbitrary bytes.
    IsFolderStartSector(s);
  }
  EXPECT_EQ(passed, 0);
}

// Directory sectors written by mkfs.vfat and mtools: the tests must accept what real tools
// write, long names included.
TEST(FatDirEntry, AcceptsDirectoriesWrittenByMtools) {
  // The test is skipped, not failed, when either tool is missing.
  if (std::system("command -v mkfs.vfat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "mkfs.vfat or mtools missing";
  }
  // A random suffix keeps concurrent runs from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("keldrin_dir_entry_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string img = (dir / "fat.img").string();
  const std::string file = (dir / "payload.txt").string();
  std::ofstream(file) << "hello";
  // Builds an 8192 KiB FAT16 image with one sector per cluster. It holds a folder whose name has a
  // space, a long-named file inside that folder, and a root file with an 8.3 name. Paths are
  // single-quoted for the shell.
  const std::string cmd = "mkfs.vfat -C -F 16 -s 1 -n KELDRIN '" + img + "' 8192 >/dev/null && " +
                          "mmd -i '" + img + "' '::/Holiday Pictures' && " + "mcopy -i '" + img +
                          "' '" + file + "' '::/Holiday Pictures/A rather long name.txt' && " +
                          "mcopy -i '" + img + "' '" + file + "' ::/SHORT.TXT";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(img, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The image is already read into memory, so the folder can be removed at once.
  std::filesystem::remove_all(dir);
  ASSERT_GE(image.size(), 64u * 1024);

  auto u16 = [&](std::size_t at) {
    return static_cast<uint32_t>(image[at] | (image[at + 1] << 8));
  };
  // Boot sector fields: bytes per sector at 11, sectors per cluster at 13, reserved sectors at 14,
  // FAT count at 16, root entry count at 17 and sectors per FAT at 22. The root follows the
  // reserved sectors and all FATs. Its length rounds 32-byte entries up to whole sectors: for
  // example, 512 entries take 16384 bytes, or 32 sectors.
  const uint32_t bytes_per_sector = u16(11);
  const uint32_t sectors_per_cluster = image[13];
  const uint32_t root_sector = u16(14) + image[16] * u16(22);
  const uint32_t root_sectors = (u16(17) * 32 + bytes_per_sector - 1) / bytes_per_sector;
  ASSERT_EQ(bytes_per_sector, 512u);
  std::span<const uint8_t> root(image.data() + root_sector * 512, 512);
  EXPECT_TRUE(IsDirectorySector(root));

  // Find the folder's short entry, then its first cluster.
  uint32_t cluster = 0;
  // Only an entry whose attribute is exactly 0x10 is taken, and the last such entry wins. Bytes 26
  // and 27 give its first cluster, which suffices on FAT16.
  for (std::size_t at = 0; at < 512; at += 32) {
    if (root[at + 11] == 0x10) cluster = root[at + 26] | (root[at + 27] << 8);
  }
  ASSERT_GE(cluster, 2u);
  // The data area starts right after the root, and cluster numbering starts at 2, so cluster 2 is
  // its first sector.
  const std::size_t folder =
      (root_sector + root_sectors + (cluster - 2) * sectors_per_cluster) * 512;
  ASSERT_LE(folder + 512, image.size());
  std::span<const uint8_t> first(image.data() + folder, 512);
  EXPECT_TRUE(IsFolderStartSector(first));
  // The long name's parts carry the checksum of the short entry after them.
  std::size_t lfn = 0;
  while (lfn < 512 && first[lfn + 11] != 0x0F) lfn += 32;
  ASSERT_LT(lfn, 512u);
  std::size_t short_at = lfn;
  while (short_at < 512 && first[short_at + 11] == 0x0F) short_at += 32;
  ASSERT_LT(short_at, 512u);
  EXPECT_EQ(first[lfn + 13], ShortNameChecksum(first.data() + short_at));
  // The subspan starts at the short entry and runs to the sector's end.
  EXPECT_TRUE(IsValidDirEntry(first.subspan(short_at)));
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// The one rule both FAT walkers name entries by: a live long name only when whole and matching
// its short entry's checksum, a deleted entry's long name as it is, folder short names with
// their extension.
TEST(FatDirCursor, JoinsLongNamesOnlyWhereTheyBelong) {
  // A "~1" short name; its checksum is what matching long-name parts must carry.
  const Entry file = FileEntry("REPORT~1PDF");
  const uint8_t sum = ShortNameChecksum(file.data());
  Entry deleted = file;
  deleted[0] = 0xE5;
  // A part with the right checksum whose sequence byte is then overwritten with the deleted mark,
  // so it pairs with the deleted short entry.
  Entry deleted_part = LongNameEntry(0x41, sum, u"Report20.pdf");
  deleted_part[0] = 0xE5;
  Entry folder = FileEntry("DATA    OLD", 0x10);
  Put32(&folder[28], 0);  // folders have no size
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* name;
  };
  // The whole live name ends with two parts and no short entry, so nothing is yielded. A fragment
  // starting at sequence 0x01, with no 0x41 or 0x42 part, is dropped. Wherever the long name is
  // dropped, the short name appears in lower case with a dot before the extension.
  const Case cases[] = {
      {"whole live name",
       Sector({LongNameEntry(0x42, sum, u"pdf"), LongNameEntry(0x01, sum, u"Report 2020.")}),
       nullptr},
      {"live name, matching", Sector({LongNameEntry(0x41, sum, u"Report.pdf"), file}),
       "Report.pdf"},
      {"live name, other checksum",
       Sector({LongNameEntry(0x41, static_cast<uint8_t>(sum + 1), u"Stale.pdf"), file}),
       "report~1.pdf"},
      {"fragment without its start", Sector({LongNameEntry(0x01, sum, u"Report.pdf"), file}),
       "report~1.pdf"},
      {"deleted entry keeps its name", Sector({deleted_part, deleted}), "Report20.pdf"},
      {"folder keeps its extension", Sector({folder}), "data.old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatDirCursor cursor;
    cursor.Feed(c.bytes);
    // Sector pads with zeros, so after the single item the cursor must reach the end mark.
    std::optional<FatDirItem> item = cursor.Next();
    if (c.name == nullptr) {
      EXPECT_FALSE(item.has_value());
      continue;
    }
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, c.name);
    EXPECT_FALSE(cursor.Next().has_value());
    EXPECT_TRUE(cursor.AtEndMark());
  }
}

// A name whose parts end one buffer and whose short entry begins the next is joined, and a
// parser that stops at the buffer's end learns where the cut-off parts began.
TEST(FatDirCursor, LongNameCarriesAcrossBuffers) {
  const Entry file = FileEntry("REPORT~1PDF");
  const uint8_t sum = ShortNameChecksum(file.data());
  // Fifteen plain entries fill offsets 0 to 448 and a lone long-name part sits at 480, so the
  // buffer has no end mark and the name is cut off.
  std::vector<uint8_t> first(512, 0);
  const Entry part = LongNameEntry(0x41, sum, u"Annual.pdf");
  std::memcpy(first.data() + 480, part.data(), 32);
  for (std::size_t at = 0; at < 480; at += 32) {
    const Entry other = FileEntry("OTHER   TXT");
    std::memcpy(first.data() + at, other.data(), 32);
  }
  FatDirCursor cursor;
  cursor.Feed(first);
  int files = 0;
  while (cursor.Next()) ++files;
  // The part yields no item; only the 15 short entries count.
  EXPECT_EQ(files, 15);
  EXPECT_FALSE(cursor.AtEndMark());
  // Returns the offset of the cut-off part within the buffer fed last.
  EXPECT_EQ(cursor.PendingLongNameStart(), 480u);
  const std::vector<uint8_t> second = Sector({file});
  // The next buffer starts with the short entry the part belongs to; cluster 3 and size 1234 come
  // from FileEntry.
  cursor.Feed(second);
  std::optional<FatDirItem> item = cursor.Next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, "Annual.pdf");
  EXPECT_EQ(item->cluster, 3u);
  EXPECT_EQ(item->size, 1234u);
  EXPECT_FALSE(item->folder);
}

}  // namespace
}  // namespace keldrin
