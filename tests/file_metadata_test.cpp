#include "carving/file_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/text_files.h"

namespace keldrin {
namespace {

using testing::ReadText;
using testing::TempDir;

// FILETIME of a clock reading, worked out by the C library rather than by the code under test.
uint64_t At(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return (static_cast<uint64_t>(timegm(&tm)) + 11644473600ull) * 10000000ull;
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

ReadBytesFn Reader(const std::string& file) {
  return [&file](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= file.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), file.size() - offset);
    std::copy_n(file.data() + offset, n, out.data());
    return n;
  };
}

struct Named {
  std::string name;  // cleaned, with the extension
  uint64_t created = 0, modified = 0;
};

std::optional<Named> NameOf(const std::string& file, std::string_view extension) {
  std::optional<FileMetadata> meta = ReadFileMetadata(extension, file.size(), Reader(file));
  if (!meta) return std::nullopt;
  Named named{CleanMetadataName(meta->name, extension), 0, 0};
  if (meta->created) named.created = CivilToFileTime(*meta->created);
  if (meta->modified) named.modified = CivilToFileTime(*meta->modified);
  return named;
}

std::map<std::string, std::string> Samples(const TempDir& dir) {
  const std::string archive =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/metadata/samples.tar.gz";
  std::map<std::string, std::string> samples;
  const std::string command = "tar -xzf '" + archive + "' -C '" + dir.path().string() + "'";
  if (std::system(command.c_str()) != 0) return samples;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "samples")) {
    samples[entry.path().filename().string()] = ReadText(entry.path().string());
  }
  return samples;
}

// Files written by the tools people use, each read as the carver reads it. Times are kept as
// the clock read them, zone or not (as FAT keeps its times). A time of 0 is not checked (the
// PDF writer stamps the moment it ran).
TEST(FileMetadata, RealFilesAreNamedByTheirTags) {
  TempDir dir;
  const std::map<std::string, std::string> samples = Samples(dir);
  ASSERT_EQ(samples.size(), 18u);
  struct Case {
    std::string file, extension, name;
    uint64_t created, modified;
  };
  const uint64_t taken = At(2019, 7, 14, 15, 22, 31);
  const std::vector<Case> cases = {
      {"canon.jpg", "jpg", "2019-07-14 15.22.31 Canon EOS 80D.jpg", taken, taken},
      // Little-endian EXIF, a make that is not the model's first word, a zone.
      {"nikon.jpg", "jpg", "2021-02-03 04.05.06 NIKON D750.jpg", At(2021, 2, 3, 4, 5, 6),
       At(2021, 2, 3, 4, 5, 6)},
      {"phone.tif", "tif", "2022-12-24 18.00.00 Apple iPhone 12.tif", At(2022, 12, 24, 18, 0, 0),
       At(2022, 12, 24, 18, 0, 0)},
      {"v24.mp3", "mp3", "Miles Davis \u2013 Blue in Green.mp3", 0, 0},
      {"v23.mp3", "mp3", "Beethoven \u2013 F\u00fcr Elise.mp3", 0, 0},  // UTF-16 frames
      {"v1.mp3", "mp3", "Someone \u2013 Old Song.mp3", 0, 0},           // ID3v1 at the end
      {"tagged.flac", "flac", "Debussy \u2013 Clair de lune.flac", 0, 0},
      {"tagged.ogg", "ogg", "Satie \u2013 Gymnop\u00e9die No. 1.ogg", 0, 0},
      {"tagged.opus", "opus", "Tester \u2013 Opus One.opus", 0, 0},
      {"tagged.m4a", "m4a", "Band \u2013 Track.m4a", 0, 0},
      {"titled.mp4", "mp4", "Beach Day.mp4", At(2020, 8, 1, 10, 20, 30),
       At(2020, 8, 1, 10, 20, 30)},
      // No title: the recording time names it.
      {"dated.mov", "mov", "2018-05-06 07.08.09.mov", At(2018, 5, 6, 7, 8, 9),
       At(2018, 5, 6, 7, 8, 9)},
      // A UTF-16 hex string in the Info dictionary.
      {"report.pdf", "pdf", "Quarterly Report \u2013 \u00dcn\u00efcode & more.pdf", 0, 0},
      // The update appended by an editor holds the newer Info dictionary.
      {"edited.pdf", "pdf", "Edited Title.pdf", At(2015, 6, 7, 8, 9, 10), 0},
      {"report.docx", "docx", "Quarterly Report \u2013 \u00dcn\u00efcode & more.docx",
       At(2017, 3, 4, 5, 6, 7), At(2017, 3, 5, 6, 7, 8)},
      {"report.epub", "epub", "Quarterly Report \u2013 \u00dcn\u00efcode & more.epub", 0, 0},
      {"report.odt", "odt", "Quarterly Report \u2013 \u00dcn\u00efcode & more.odt",
       At(2017, 3, 4, 5, 6, 7), At(2017, 3, 5, 6, 7, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(samples.count(c.file));
    std::optional<Named> named = NameOf(samples.at(c.file), c.extension);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->name, c.name);
    if (c.created != 0) {
      EXPECT_EQ(named->created, c.created);
    }
    if (c.modified != 0) {
      EXPECT_EQ(named->modified, c.modified);
    }
  }
  // A picture without EXIF states nothing.
  EXPECT_FALSE(NameOf(samples.at("plain.jpg"), "jpg").has_value());
  // An office file cut off before its central directory is still read from its first members.
  const std::string& docx = samples.at("report.docx");
  std::optional<Named> cut = NameOf(docx.substr(0, docx.size() * 2 / 3), "docx");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->name, "Quarterly Report \u2013 \u00dcn\u00efcode & more.docx");
}

// A TIFF block: byte order, IFD0 entries, and the Exif IFD's entries, as cameras lay them out.
std::string ExifBlock(const std::vector<std::pair<uint16_t, std::string>>& ifd0,
                      const std::vector<std::pair<uint16_t, std::string>>& exif,
                      uint32_t exif_pointer_override = 0) {
  std::string out("MM\0\x2A\0\0\0\x08", 8);
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, static_cast<uint16_t>(v >> 16));
    u16(s, static_cast<uint16_t>(v & 0xFFFF));
  };
  // Values go after both IFDs.
  const uint32_t ifd0_bytes = 2 + 12 * static_cast<uint32_t>(ifd0.size() + 1) + 4;
  const uint32_t exif_at = 8 + ifd0_bytes;
  const uint32_t exif_bytes = 2 + 12 * static_cast<uint32_t>(exif.size()) + 4;
  uint32_t value_at = exif_at + exif_bytes;
  std::string values;
  auto entries = [&](const std::vector<std::pair<uint16_t, std::string>>& list) {
    std::string s;
    for (const auto& [tag, text] : list) {
      u16(s, tag);
      u16(s, 2);
      u32(s, static_cast<uint32_t>(text.size() + 1));
      u32(s, value_at);
      values += text + '\0';
      value_at += static_cast<uint32_t>(text.size() + 1);
    }
    return s;
  };
  u16(out, static_cast<uint16_t>(ifd0.size() + 1));
  out += entries(ifd0);
  u16(out, 0x8769);
  u16(out, 4);
  u32(out, 1);
  u32(out, exif_pointer_override != 0 ? exif_pointer_override : exif_at);
  u32(out, 0);
  u16(out, static_cast<uint16_t>(exif.size()));
  out += entries(exif);
  u32(out, 0);
  return out + values;
}

// Hand-made blocks for the structures the real files above do not reach, and hostile ones:
// every one yields the stated name or nothing, never a crash or a hang.
TEST(FileMetadata, HandMadeAndHostileBlocks) {
  const std::string date = "2020:01:02 03:04:05";
  const std::string good = ExifBlock({{0x010F, "SONY"}, {0x0110, "ILCE-7M3"}}, {{0x9003, date}});
  // The Exif IFD pointer aimed back at IFD0: read once, no loop, no date.
  const std::string loop = ExifBlock({{0x0110, "X"}}, {{0x9003, date}}, 8);
  // Entry counts far past the block, offsets past its end.
  // The Exif IFD (after IFD0's two entries and its pointer) claims 65535 entries.
  std::string huge_count = good;
  huge_count[50] = '\xFF';
  huge_count[51] = '\xFF';
  std::string far_value = good;
  far_value.resize(good.size() - date.size() - 1);  // the date's bytes are gone
  const std::string pdf_doc =
      "%PDF-1.4\n1 0 obj\n<< /Title (R\\351sum\\351 \\205 \\(draft\\)) >>\nendobj\n"
      "trailer\n<< /Info 1 0 R >>\n%%EOF\n";
  const std::string pdf_hex =
      "%PDF-1.4\n7 0 obj<</Producer (x)/Title <48 65 6C6C6F>/CreationDate (D:2011)>>endobj\n"
      "trailer<</Info 7 0 R>>\n";
  const std::string pdf_xmp =
      "%PDF-1.7\n<x:xmpmeta><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">From "
      "XMP &#x263A;</rdf:li></rdf:Alt></dc:title></x:xmpmeta>\n";
  const std::string pdf_unclosed =
      "%PDF-1.4\n1 0 obj << /Title (never closed \\) >>\n"
      "trailer << /Info 1 0 R >>";
  const std::string id3_huge_frame =
      std::string("ID3\x03\0\0\0\0\x01\0TIT2\x7F\xFF\xFF\xFF\0\0\0Title", 26);
  const std::string id3_bad_size = std::string("ID3\x04\0\0\x80\0\0\0TIT2\0\0\0\x06\0\0\0Hey", 24);
  const std::string id3_v22 = std::string("ID3\x02\0\0\0\0\0\x1ATT2\0\0\x05\0Song", 21) +
                              std::string("TP1\0\0\x05\0Band", 11);
  struct Case {
    const char* what;
    std::string bytes;
    std::string extension;
    std::string name;  // empty: nothing is read
  };
  const std::vector<Case> cases = {
      {"exif", good, "tif", "2020-01-02 03.04.05 SONY ILCE-7M3.tif"},
      {"exif loop", loop, "tif", ""},
      {"exif huge count", huge_count, "tif", "2020-01-02 03.04.05 SONY ILCE-7M3.tif"},
      {"exif value past end", far_value, "tif", ""},
      {"exif in heif", std::string(100, 'x') + "Exif" + std::string(2, '\0') + good, "heic",
       "2020-01-02 03.04.05 SONY ILCE-7M3.heic"},
      {"zero date", ExifBlock({}, {{0x9003, "0000:00:00 00:00:00"}}), "tif", ""},
      {"pdf doc encoding", pdf_doc, "pdf", "R\u00e9sum\u00e9 \u2013 (draft).pdf"},
      {"pdf hex string", pdf_hex, "pdf", "Hello.pdf"},
      {"pdf xmp", pdf_xmp, "pdf", "From XMP \u263A.pdf"},
      {"pdf unclosed", pdf_unclosed, "pdf", ""},
      {"id3 huge frame", id3_huge_frame + std::string(400, '\0'), "mp3", ""},
      {"id3 size not sync-safe", id3_bad_size, "mp3", ""},
      {"id3v2.2", id3_v22, "mp3", "Band \u2013 Song.mp3"},
      {"flac block past end", std::string("fLaC\x04\xFF\xFF\xFF\x05\0\0\0", 12), "flac", ""},
      {"zip directory past end",
       std::string(40, 'x') + "PK\x05\x06" + std::string(8, '\0') +
           std::string("\xFF\xFF\0\0\xF0\xFF\xFF\x7F", 8) + std::string(2, '\0'),
       "docx", ""},
      {"mp4 box of size 1 and no 64-bit size", std::string("\0\0\0\x01moov", 8), "mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Named> named = NameOf(c.bytes, c.extension);
    if (c.name.empty()) {
      EXPECT_TRUE(!named.has_value() || named->name.empty()) << named->name;
    } else {
      ASSERT_TRUE(named.has_value());
      EXPECT_EQ(named->name, c.name);
    }
  }
  // Every cut of a real-looking block reads without going past it.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    ReadExifBlock(AsBytes(good).subspan(0, n));
  }
}

TEST(FileMetadata, NamesAreCleaned) {
  const std::string long_title(400, 'a');
  struct Case {
    std::string title, extension, name;
  };
  const std::vector<Case> cases = {
      {"AC/DC \\ Live", "mp3", "AC-DC - Live.mp3"},
      {"Q: what?  \"Yes\" <no> | *", "pdf", "Q what Yes no.pdf"},
      {"tab\there\nline\x7f\xc2\x85", "pdf", "tab here line.pdf"},
      {"..hidden.", "odt", "hidden.odt"},
      {std::string("bad \xff\xfe utf8 \xe2\x82", 14), "pdf", "bad utf8.pdf"},
      {"   ", "pdf", ""},
      {"\u00c9t\u00e9 \u2013 \u65e5\u672c", "mp3", "\u00c9t\u00e9 \u2013 \u65e5\u672c.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(CleanMetadataName(c.title, c.extension), c.name);
  }
  const std::string capped = CleanMetadataName(long_title, "docx");
  EXPECT_LT(capped.size(), 200u);
  EXPECT_TRUE(capped.ends_with("aaa.docx"));
  // A cut never splits a character.
  const std::string wide = CleanMetadataName(std::string(200, 'x') + "\u00e9\u00e9\u00e9", "pdf");
  EXPECT_TRUE(wide.ends_with("x.pdf"));
}

}  // namespace
}  // namespace keldrin
