/*
 * Tests the carving detectors: the order of the signature table, what `DetectAtSector` answers on
 * real samples and hand-written headers, and what `CheckExtensionSignature` answers for a file's
 * name. `Fixture` builds an in-memory medium with a file at sector `kAt` and points a
 * `DetectorContext` at it. The context carries state from one call to the next: the stream and
 * time-code flags, the candidate and current sector, and the carved stream ranges. Several tests
 * therefore rely on the order of their calls. Samples are unpacked from a tarball once per run,
 * and every test that needs them is skipped when unpacking fails.
 */
#include "carving/detectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "carving/formats.h"

namespace keldrin {
namespace {

using Bytes = std::vector<uint8_t>;
// Sector size for every medium and sector buffer built here; `Fixture` also gives it to the
// context as its unit.
constexpr uint32_t kUnit = 512;
// Where a sample starts on the test medium; the sectors before it are zero.
constexpr uint64_t kAt = 4;

// The samples made by tests/fixtures/formats/make_samples.sh, unpacked once per run.
const std::map<std::string, Bytes>& Samples() {
  // A function-local static, so the tarball is unpacked only on the first call and every later
  // call shares the same map.
  static const std::map<std::string, Bytes> samples = [] {
    std::map<std::string, Bytes> out;
    // The random suffix makes it unlikely that two runs at once unpack into the same folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("keldrin_formats_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string cmd = std::string("tar -xzf '") + KELDRIN_SOURCE_DIR +
                            "/tests/fixtures/formats/samples.tar.gz' -C '" + dir.string() + "'";
    // When tar fails the map stays empty, and each sample-based test checks `Samples().empty()`
    // and skips.
    if (std::system(cmd.c_str()) == 0) {
      // Keys are bare file names such as "sample.jpg", which is how `kSampleCases` and the other
      // tests look samples up.
      for (const auto& entry : std::filesystem::directory_iterator(dir / "samples")) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] =
            Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    }
    // The folder is removed right away; from here on the samples live only in the returned map.
    std::filesystem::remove_all(dir);
    return out;
  }();
  return samples;
}

// A medium with `file` at sector kAt, padded with zero sectors so that every further read of
// the matchers stays inside it.
SectorSource MediumWith(const Bytes& file, uint64_t at = kAt, uint64_t spare_sectors = 32) {
  // The zero sectors before the file mean any look-back from `kAt` reads zeros rather than leaving
  // the medium.
  Bytes medium(at * kUnit, 0);
  medium.insert(medium.end(), file.begin(), file.end());
  // Rounds up to whole sectors, then adds the spare ones. Example: at 4 with a 1000-byte file
  // gives 2048 + 1000 = 3048 bytes, rounded to 3072 (6 sectors), plus 32 * 512 = 19456 bytes in
  // all.
  medium.resize((medium.size() + kUnit - 1) / kUnit * kUnit + spare_sectors * kUnit, 0);
  return MemorySource(std::move(medium));
}

// Copies at most `kUnit` bytes and zero-pads to exactly `kUnit`, so a 100-byte file still yields a
// full 512-byte sector.
Bytes FirstSector(const Bytes& file) {
  Bytes s(file.begin(), file.begin() + std::min<std::size_t>(file.size(), kUnit));
  s.resize(kUnit, 0);
  return s;
}

// `context.source` points at this object's own `source`, so a copied or moved `Fixture` would
// leave its context pointing at the original's medium.
struct Fixture {
  SectorSource source;
  DetectorContext context;
  Bytes sector;
  explicit Fixture(const Bytes& file, uint64_t at = kAt, uint64_t spare = 32)
      : source(MediumWith(file, at, spare)), sector(FirstSector(file)) {
    context.source = &source;
    context.unit = kUnit;
  }
  // Detects at `kAt` by default, where `MediumWith` placed the file.
  std::optional<Detection> Detect(uint64_t at = kAt) {
    return DetectAtSector(context, at, sector.data(), sector.size());
  }
  // Passes the fixture's medium and `kUnit` explicitly. The tests expect 1 when the name fits the
  // bytes and 0 when it does not.
  int Check(std::string_view extension, uint64_t at = kAt) {
    return CheckExtensionSignature(context, sector.data(), sector.size(), extension, &source, kUnit,
                                   at);
  }
};

// The walk over every row in table order, without the first-byte index: what detection must
// answer.
std::optional<std::pair<TypeCode, std::string_view>> ReferenceDetect(DetectorContext& context,
                                                                     const uint8_t* bytes,
                                                                     std::size_t length) {
  // The first row whose matcher answers anything decides; later rows are never tried, even when
  // that row is recognised-only.
  for (const SignatureRow& row : SignatureTable()) {
    const TypeCode answer = row.matcher(context, bytes, length);
    if (answer == NoMatch) continue;
    // A recognised-only row ends the walk with no detection, so nothing is carved for it.
    if (row.carving == Carving::kRecognisedOnly) return std::nullopt;
    // A matcher may answer a code other than its own row's. The extension is therefore taken from
    // the first row holding the answered code.
    for (const SignatureRow& named : SignatureTable()) {
      if (named.code == answer) return std::make_pair(answer, named.extensions[0]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Pins the whole table: its length, its code order, a matcher and a first extension in every row,
// and which rows are recognised-only.
TEST(SignatureTable, RowsInOrderWithTerminator) {
  // The camera raw rows stand before TIFF, the other added formats after the first table.
  const TypeCode kCodes[] = {15, 18, 23, 24, 26, 22, 27, 16, 19, 20, 47, 48, 12, 13, 25, 21,
                             17, 11, 14, 31, 29, 10, 30, 28, 54, 55, 56, 57, 58, 59, 60, 32,
                             46, 0,  3,  5,  2,  1,  4,  6,  7,  8,  36, 34, 35, 37, 33, 41,
                             42, 43, 9,  39, 40, 38, 44, 45, 50, 51, 52, 53, 61, 62, 63, 64,
                             65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77};
  const auto table = SignatureTable();
  ASSERT_EQ(table.size(), std::size(kCodes));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].code, kCodes[i]);
    EXPECT_NE(table[i].matcher, nullptr);
    EXPECT_FALSE(table[i].extensions[0].empty());
    // Exactly codes 9 and 41 to 43 are recognised-only; every other row must be carved.
    const bool recognised_only = table[i].code == 9 || (table[i].code >= 41 && table[i].code <= 43);
    EXPECT_EQ(table[i].carving == Carving::kRecognisedOnly, recognised_only);
  }
  // Reads one row past `size()`. The table's storage must hold a terminator there, with `NoMatch`
  // and a null matcher.
  EXPECT_EQ(table.data()[table.size()].code, NoMatch);
  EXPECT_EQ(table.data()[table.size()].matcher, nullptr);
}

struct SampleCase {
  const char* file;
  TypeCode code;          // NoMatch: not detected
  const char* extension;  // the carved file's extension
};
// Each sample with its expected code and extension. The `NoMatch` rows must not be detected at
// all.
const SampleCase kSampleCases[] = {
    {"sample.jpg", 10, "jpg"},
    {"exif.jpg", 10, "jpg"},
    {"sample.png", 30, "png"},
    {"sample.gif", 31, "gif"},
    {"sample.bmp", 29, "bmp"},
    {"sample.tif", 32, "tif"},
    {"sample.psd", 28, "psd"},
    {"sample.ico", 46, "ico"},
    {"sample.mp3", 12, "mp3"},
    {"sample.wav", 21, "wav"},
    {"sample.avi", 22, "avi"},
    {"sample.mp4", 18, "mp4"},
    {"sample.mov", 17, "mov"},
    {"sample.3gp", 16, "3gp"},
    {"sample.mkv", 19, "mkv"},
    {"sample.flv", 27, "flv"},
    {"sample.mpeg", 15, "mpeg"},
    {"sample.ts", 20, "ts"},
    {"sample.mts", 47, "mts"},
    {"sample.wmv", 24, "wmv"},
    {"sample.mmf", 14, "mmf"},
    {"sample.rm", 23, "rmvb"},
    {"sample.mxf", 48, "mxf"},
    {"sample.zip", 35, "zip"},
    {"sample.7z", 34, "7z"},
    {"sample.gz", 36, "gz"},
    {"sample.cab", 33, "cab"},
    {"sample.db", 39, "db"},
    {"sample.ttf", 45, "ttf"},
    {"sample.docx", 1, "docx"},
    {"sample.xlsx", 4, "xlsx"},
    {"sample.pptx", 6, "pptx"},
    {"sample.doc", 0, "doc"},
    {"sample.xls", 3, "xls"},
    {"sample.ppt", 5, "ppt"},
    {"sample.pdf", 8, "pdf"},
    // Uncompressed Flash movies count only below version 6; the muxer writes version 6.
    {"sample.swf", NoMatch, ""},
    // The mp2 encoder marks its frames "original", which the four fixed header bytes exclude.
    {"sample.mp2", NoMatch, ""},
    // FontForge puts its own table first, where the header test wants a version 1.0 table.
    {"dejavu.ttf", NoMatch, ""},
};

// Takes the text after the last dot. With no dot, `rfind` gives npos, npos + 1 wraps to 0, and the
// whole name comes back.
std::string ExtensionOf(const std::string& name) { return name.substr(name.rfind('.') + 1); }

TEST(Detection, RealSamplesAreDetectedAndPassTheirExtensionCheck) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  for (const SampleCase& c : kSampleCases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Samples().count(c.file));
    const Bytes& file = Samples().at(c.file);
    Fixture f(file);
    const auto found = f.Detect();
    const bool detected = c.code != NoMatch;
    // Presence alone is compared first, so that an undetected sample stops before `found->` is
    // read.
    ASSERT_EQ(found.has_value(), detected);
    if (detected) {
      EXPECT_EQ(found->code, c.code);
      EXPECT_EQ(found->extension, c.extension);
      EXPECT_EQ(found->row->code, c.code);
      // After a detection, `StreamFlag` holds only for code 20 and `TimecodeFlag` only for code
      // 47.
      EXPECT_EQ(f.context.StreamFlag, c.code == 20);
      EXPECT_EQ(f.context.TimecodeFlag, c.code == 47);
    }
    // The extension check as a file-system engine makes it, with a context of its own.
    Fixture checker(file);
    // A sample passes its own extension check exactly when it is detected; the undetected samples
    // fail it.
    EXPECT_EQ(checker.Check(ExtensionOf(c.file)), detected ? 1 : 0);
    // A file is no other format: the check against a picture's and a document's name fails.
    if (c.code != 30) {
      // The check is case-insensitive, as `ExtensionCheckCases` shows, so "PNG" is tested against
      // the PNG group.
      EXPECT_EQ(f.Check("PNG"), 0);
    }
    if (c.code != 0) {
      EXPECT_EQ(f.Check("doc"), 0);
    }
  }
}

// Runs 200 trials per sample. Trial 0 leaves the sector untouched; each later trial overwrites one
// of the first 64 bytes, with zero on every third trial, to reach signatures that almost match.
// The flags are drawn at random each time.
TEST(Detection, IndexAnswersAsTheFullWalk) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  std::mt19937 rng(1);
  for (const auto& [name, file] : Samples()) {
    SCOPED_TRACE(name);
    Fixture f(file);
    // A copy of the context, sharing the same medium pointer but keeping its own flags and
    // positions.
    DetectorContext reference = f.context;
    for (int trial = 0; trial < 200; ++trial) {
      Bytes sector = f.sector;
      if (trial > 0) sector[rng() % 64] = static_cast<uint8_t>(trial % 3 == 0 ? 0 : rng());
      const bool stream = rng() & 1, timecode = rng() & 1;
      f.context.StreamFlag = reference.StreamFlag = stream;
      f.context.TimecodeFlag = reference.TimecodeFlag = timecode;
      // `DetectAtSector` positions `f.context` itself, so the reference is set to the same sector
      // by hand before its walk.
      reference.candidate_start = reference.current_sector = kAt;
      const auto want = ReferenceDetect(reference, sector.data(), sector.size());
      const auto got = DetectAtSector(f.context, kAt, sector.data(), sector.size());
      ASSERT_EQ(got.has_value(), want.has_value()) << "trial " << trial;
      if (got) {
        EXPECT_EQ(got->code, want->first);
        EXPECT_EQ(got->extension, want->second);
      }
    }
  }
}

// A sector of `size` bytes holding `head` at its start.
Bytes Head(std::initializer_list<uint8_t> head, std::size_t size = kUnit) {
  // The rest of the sector is zero, so only the bytes given count.
  Bytes b(head);
  b.resize(size, 0);
  return b;
}
// Callers pass `sv` literals so that embedded zero bytes are kept; a plain C string would stop at
// the first zero.
Bytes Text(std::string_view text, std::size_t size = kUnit) {
  Bytes b(text.begin(), text.end());
  b.resize(size, 0);
  return b;
}
// Nothing checks bounds: the caller must keep `at + bytes.size()` inside `b`.
Bytes Patch(Bytes b, std::size_t at, std::string_view bytes) {
  std::memcpy(b.data() + at, bytes.data(), bytes.size());
  return b;
}

// Writes "MZ", then the little-endian 32-bit offset of the PE header at byte 60, and there
// "PE\0\0" with the 16-bit characteristics at +22.
Bytes PortableExecutable(uint16_t characteristics, uint32_t pe_at = 0x80) {
  Bytes b = Text("MZ");
  for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<uint8_t>(pe_at >> (8 * i));
  // If the PE header would not fit in the sector, only the offset is written. Example: 492 + 24 =
  // 516 > 512, so the sector points past its own end.
  if (pe_at + 24 <= b.size()) {
    std::memcpy(b.data() + pe_at, "PE\0\0", 4);
    b[pe_at + 22] = static_cast<uint8_t>(characteristics);
    b[pe_at + 23] = static_cast<uint8_t>(characteristics >> 8);
  }
  return b;
}

// Builds a 6-byte header with the image count at byte 4, then 16-byte entries from byte 6, each
// holding the image size at +8 and its offset at +12. Example: {100, 38}, {50, 138} puts the first
// image right after two entries (6 + 32 = 38) and the second at 38 + 100 = 138.
Bytes IconDirectory(std::initializer_list<std::pair<uint32_t, uint32_t>> size_and_offset) {
  Bytes b = Head({0, 0, 1, 0, static_cast<uint8_t>(size_and_offset.size()), 0});
  std::size_t at = 6;
  for (const auto& [size, offset] : size_and_offset) {
    for (int i = 0; i < 4; ++i) {
      b[at + 8 + i] = static_cast<uint8_t>(size >> (8 * i));
      b[at + 12 + i] = static_cast<uint8_t>(offset >> (8 * i));
    }
    at += 16;
  }
  return b;
}

// Headers written by hand for the formats without a sample, and single-field changes of the
// others: what detection answers and whether the extension check passes.
TEST(Detection, HeaderCases) {
  using namespace std::string_view_literals;
  // `check` is the value expected from `CheckExtensionSignature` for `extension`, apart from what
  // detection answers.
  struct Case {
    const char* name;
    Bytes sector;
    TypeCode detected;  // NoMatch: nothing carved
    std::string_view extension;
    int check;
  };
  // `Patch(midi, 7, ...)` below changes the last byte of the header length only.
  const Bytes midi = Text("MThd\0\0\0\6\0\0\0\1\0\x60MTrk"sv);
  const Case kCases[] = {
      {"RAR", Text("Rar!\x1A\x07\x00"sv), 37, "rar", 1},
      {"RAR 5 marker", Text("Rar!\x1A\x07\x01\x00"sv), NoMatch, "rar", 0},
      {"MIDI", midi, 13, "mid", 1},
      {"MIDI header of another length", Patch(midi, 7, "\x07"), NoMatch, "mid", 0},
      {"Monkey's Audio", Text("MAC \x96\x0f"sv), 25, "ape", 1},
      {"MPEG audio layer II", Head({0xFF, 0xFD, 0xE4, 0x00}), 11, "mp2", 1},
      {"MPEG pack without system header", Head({0, 0, 1, 0xBA, 0x44}), NoMatch, "mpg", 0},
      {"MPEG sequence header", Head({0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0xB8}), 15, "vob", 1},
      {"Outlook Express", Head({0xCF, 0xAD, 0x12, 0xFE}), 40, "dbx", 1},
      {"Outlook personal folders", Text("!BDN\0\0\0\0SM"sv), 38, "pst", 1},
      {"Outlook personal folders without SM", Text("!BDN"sv), NoMatch, "pst", 0},
      {"disk-image backup: recognised, not carved", Head({0xFE, 0xEF, 0, 0}), NoMatch, "gho", 1},
      {"program", PortableExecutable(0x0102), NoMatch, "exe", 1},
      {"library", PortableExecutable(0x2102), NoMatch, "dll", 1},
      {"driver", PortableExecutable(0x1102), NoMatch, "sys", 1},
      {"library named exe", PortableExecutable(0x2102), NoMatch, "exe", 0},
      {"object file, not executable", PortableExecutable(0x0100), NoMatch, "exe", 0},
      {"PE header past 488", PortableExecutable(0x0102, 492), NoMatch, "exe", 0},
      {"Flash authoring file", Head({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), 2, "fla", 1},
      {"uncompressed Flash movie of version 6", Text("FWS\x06"sv), NoMatch, "swf", 0},
      {"compressed Flash movie", Text("CWS\x0A"sv), 26, "swf", 1},
      {"GIF87a", Text("GIF87a"sv), 31, "gif", 1},
      {"GIF with a capital letter", Text("GIF89A"sv), NoMatch, "gif", 0},
      {"ID3 with an unsynchronised size", Text("ID3\x03\x00\x00\x80\x00\x00\x00"sv), NoMatch, "mp3",
       0},
      {"ID3 with unknown flags", Text("ID3\x03\x00\x01"sv), NoMatch, "mp3", 0},
      {"JPEG App1 without Exif", Text("\xFF\xD8\xFF\xE1\x00\x10XMP\0"sv), NoMatch, "jpg", 0},
      {"JPEG without application segment", Head({0xFF, 0xD8, 0xFF, 0xDB}), NoMatch, "jpeg", 0},
      {"gzip of default level", Head({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}), NoMatch, "gz", 0},
      {"gzip with a comment", Head({0x1F, 0x8B, 8, 0x10, 0, 0, 0, 0, 2, 3}), NoMatch, "gz", 0},
      {"gzip from an unknown system", Head({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 0xFF}), 36, "gzip", 1},
      {"bitmap with a version 5 header", Head({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 124}),
       NoMatch, "bmp", 0},
      {"icon images back to back", IconDirectory({{100, 38}, {50, 138}}), 46, "ico", 1},
      {"icon with a gap", IconDirectory({{100, 38}, {50, 140}}), NoMatch, "ico", 0},
      {"icon without images", IconDirectory({}), NoMatch, "ico", 0},
      {"icon directory longer than the sector", Patch(IconDirectory({{100, 38}}), 4, "\x20\x00"sv),
       NoMatch, "ico", 0},
      {"TrueType without tables", Head({0, 1, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0}), NoMatch, "ttf", 0},
      {"BDAV stream without time code", Text("\0\0\0\0\x47\x40\0\x10\0\0\xB0\x11\0\0\xC1\0"sv), 47,
       "mts", 1},
      {"unknown extension", Text("anything"sv), NoMatch, "xyz", 1},
  };
  // Every case also runs the reference walk, so hand-written headers check the first-byte index as
  // well.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh contexts without a medium: a matcher that needs further sectors cannot read them here.
    DetectorContext context;
    DetectorContext reference;
    const auto want = ReferenceDetect(reference, c.sector.data(), c.sector.size());
    const auto found = DetectAtSector(context, 0, c.sector.data(), c.sector.size());
    ASSERT_EQ(found.has_value(), c.detected != NoMatch);
    // The indexed detection and the full walk must agree on whether anything is found.
    ASSERT_EQ(want.has_value(), found.has_value());
    if (found) {
      EXPECT_EQ(found->code, c.detected);
    }
    // No medium and sector 0. An unknown extension such as "xyz" passes, and a recognised-only
    // format passes although it is never carved.
    EXPECT_EQ(CheckExtensionSignature(context, c.sector.data(), c.sector.size(), c.extension,
                                      nullptr, kUnit, 0),
              c.check);
  }
}

// The flags are rewritten by every call, whatever it found, so they describe only the latest call.
TEST(Detection, FlagsFollowTheLastDetection) {
  using namespace std::string_view_literals;
  DetectorContext context;
  const Bytes jpeg = Text("\xFF\xD8\xFF\xE0\x00\x10JFIF"sv);
  const Bytes program = PortableExecutable(0x0102);
  const Bytes zero(kUnit, 0);
  // A zero sector finds nothing, yet it sets `StreamFlag` and clears the `TimecodeFlag` left set
  // here.
  context.TimecodeFlag = true;
  EXPECT_FALSE(DetectAtSector(context, 0, zero.data(), zero.size()));
  EXPECT_TRUE(context.StreamFlag);
  EXPECT_FALSE(context.TimecodeFlag);
  EXPECT_TRUE(DetectAtSector(context, 1, jpeg.data(), jpeg.size()));
  EXPECT_FALSE(context.StreamFlag);
  EXPECT_EQ(context.candidate_start, 1u);
  // An executable is never carved; as with the zero sector, `StreamFlag` ends up set.
  EXPECT_FALSE(DetectAtSector(context, 2, program.data(), program.size()));
  EXPECT_TRUE(context.StreamFlag);
  // The extension check clears the stream flag and repositions the context.
  EXPECT_EQ(CheckExtensionSignature(context, jpeg.data(), jpeg.size(), "JPG", nullptr, 4096, 9), 1);
  EXPECT_FALSE(context.StreamFlag);
  EXPECT_EQ(context.unit, 4096u);
  EXPECT_EQ(context.current_sector, 9u);
  // Nothing to look at.
  EXPECT_FALSE(DetectAtSector(context, 3, nullptr, 0));
  EXPECT_FALSE(DetectAtSector(context, 3, zero.data(), 0));
}

TEST(Detection, ExtensionCheckCases) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  struct Case {
    const char* file;
    const char* extension;
    int check;
  };
  // Each file with a name it may carry and the expected check: 1 passes, 0 fails.
  const Case kCases[] = {
      {"sample.png", "JPG", 0},   // PICTURE.JPG that holds a PNG
      {"sample.png", "xyz", 1},   // unknown types always pass
      {"sample.jpg", "JpEg", 1},  // any case, any name of the group
      {"sample.jpg", "jfif", 1},
      {"sample.docx", "mso07", 0},  // no matcher answers the generic Open XML code
      {"sample.docx", "zip", 1},
      {"sample.docx", "xlsx", 0},
      {"sample.xls", "doc", 0},  // a workbook named like a text document
      {"sample.xls", "xlt", 1},
      {"sample.doc", "fla", 1},  // every compound file passes as a Flash authoring file
      {"sample.ppt", "pps", 1},
      {"sample.ppt", "ole", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.extension);
    Fixture f(Samples().at(c.file));
    EXPECT_EQ(f.Check(c.extension), c.check);
  }
}

// ---- Compound files -------------------------------------------------------------------------

// A compound file at kAt: header, the sector after it, and a directory sector `directory`
// sectors after that one.
Bytes CompoundFileImage(std::initializer_list<uint8_t> second_sector, uint32_t directory,
                        const uint8_t* class_id, std::u16string_view stream_name) {
  // The image spans `directory + 2` sectors. The header is at byte 0, with the directory sector
  // number at 0x30, and `second_sector` sits at byte `kUnit`. The directory lies `directory + 1`
  // sectors in, so sector numbers count from the sector after the header. Example: 3 gives a
  // 5-sector file with its directory at byte 2048.
  Bytes file((directory + 2) * kUnit, 0);
  const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), sig, 8);
  for (int i = 0; i < 4; ++i) file[0x30 + i] = static_cast<uint8_t>(directory >> (8 * i));
  std::copy(second_sector.begin(), second_sector.end(), file.begin() + kUnit);
  uint8_t* dir = file.data() + (directory + 1) * kUnit;
  const char16_t root[] = u"Root Entry";
  // Only the low byte of each UTF-16 character of the root name is written; the high bytes stay
  // zero.
  for (std::size_t i = 0; i < 10; ++i) dir[2 * i] = static_cast<uint8_t>(root[i]);
  if (class_id) std::memcpy(dir + 0x50, class_id, 16);
  // Directory entries are 128 bytes each; this entry starts at byte 256 of the directory sector.
  uint8_t* second = dir + 128 * 2;  // the third entry
  for (std::size_t i = 0; i < stream_name.size(); ++i) {
    second[2 * i] = static_cast<uint8_t>(stream_name[i]);
    second[2 * i + 1] = static_cast<uint8_t>(stream_name[i] >> 8);
  }
  return file;
}

TEST(CompoundFile, SubtypeDecidesTheExtension) {
  const uint8_t kPowerPoint[16] = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                   0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};
  // With directory 0 (the Word case below), the directory sector is the one right after the
  // header, the same sector `second_sector` fills.
  const uint8_t kWord[16] = {0x06, 0x09, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  const uint8_t kExcel5[16] = {0x10, 0x08, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  struct Case {
    const char* name;
    Bytes file;
    // A cut leaves fewer bytes on the medium than the image has, while the sector handed in stays
    // the whole image's first sector.
    std::size_t cut;  // medium cut after this many bytes of the file; 0 keeps it whole
    const char* extension;
  };
  const Case kCases[] = {
      {"second sector EC A5", CompoundFileImage({0xEC, 0xA5}, 3, nullptr, u""), 0, "doc"},
      {"second sector a BIFF8 BOF", CompoundFileImage({9, 8, 16, 0, 0, 6}, 3, nullptr, u""), 0,
       "xls"},
      {"PowerPoint class", CompoundFileImage({}, 3, kPowerPoint, u""), 0, "ppt"},
      {"Word class", CompoundFileImage({}, 0, kWord, u""), 0, "doc"},
      {"Excel 5 class", CompoundFileImage({}, 7, kExcel5, u""), 0, "xls"},
      {"stream WordDocument, any case", CompoundFileImage({}, 2, nullptr, u"WORDDOCUMENT"), 0,
       "doc"},
      {"stream Workbook", CompoundFileImage({}, 2, nullptr, u"Workbook"), 0, "xls"},
      {"stream PowerPoint Document", CompoundFileImage({}, 2, nullptr, u"PowerPoint Document"), 0,
       "ppt"},
      {"stream PowerPoint Doc, too short", CompoundFileImage({}, 2, nullptr, u"PowerPoint Doc"), 0,
       "ole"},
      {"nothing known", CompoundFileImage({}, 3, nullptr, u"Contents"), 0, "ole"},
      {"header sector at the end of the medium", CompoundFileImage({0xEC, 0xA5}, 3, nullptr, u""),
       kUnit, "ole"},
      {"directory past the end", CompoundFileImage({}, 3, kWord, u""), 3 * kUnit, "ole"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file;
    // Together with zero spare sectors, the cut makes the medium end at the cut, rounded up to a
    // whole sector.
    if (c.cut) file.resize(c.cut);
    Fixture f(file, kAt, 0);
    // The header sector still comes from the uncut image, so detection sees the full header even
    // where the medium lacks the later sectors.
    f.sector = FirstSector(c.file);
    const auto found = f.Detect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->extension, c.extension);
  }
  // Without a medium the subtype cannot be read: a plain compound file.
  DetectorContext context;
  // Without a medium, even a header whose directory would name Word is detected only as "ole".
  const Bytes header = FirstSector(CompoundFileImage({0xEC, 0xA5}, 3, kWord, u""));
  EXPECT_EQ(DetectAtSector(context, 0, header.data(), header.size())->extension, "ole");
}

// ---- Office Open XML ------------------------------------------------------------------------

Bytes LocalHeader(std::string_view name) {
  // A 30-byte fixed part with the name length in the low byte at 26 (enough for names under 256
  // bytes), followed by the name.
  Bytes b = {'P', 'K', 3, 4};
  b.resize(30, 0);
  b[26] = static_cast<uint8_t>(name.size());
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
// A 46-byte fixed part with the name length in the low byte at 28, followed by the name.
Bytes CentralHeader(std::string_view name) {
  Bytes b = {'P', 'K', 1, 2};
  b.resize(46, 0);
  b[28] = static_cast<uint8_t>(name.size());
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
// Grows the file with zeros when a part reaches past its current end, so parts may be placed in
// any order.
void Place(Bytes& file, std::size_t at, const Bytes& what) {
  if (file.size() < at + what.size()) file.resize(at + what.size(), 0);
  std::copy(what.begin(), what.end(), file.begin() + at);
}

TEST(OpenXml, PartNamesInTheFirstTwentySectors) {
  const Bytes end_record = {'P', 'K', 5, 6};
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Bytes>> parts;
    const char* extension;
  };
  // From the expectations, a part name starting at sector 16 is found and one at sector 20 is not,
  // so the search covers sectors 0 to 19 of the archive.
  const Case kCases[] = {
      {"first entry word/document.xml", {{0, LocalHeader("word/document.xml")}}, "docx"},
      {"only pictures",
       {{0, LocalHeader("photos/a.jpg")}, {3000, LocalHeader("photos/b.jpg")}},
       "zip"},
      {"part in the fifth window",
       {{0, LocalHeader("a")}, {16 * kUnit + 9, LocalHeader("ppt/x")}},
       "pptx"},
      {"part in sector 20", {{0, LocalHeader("a")}, {20 * kUnit, LocalHeader("ppt/x")}}, "zip"},
      {"signature across a window edge",
       {{0, LocalHeader("a")}, {4 * kUnit - 2, LocalHeader("xl/workbook.xml")}},
       "xlsx"},
      {"name only in the central directory",
       {{0, LocalHeader("[Content_Types].xml")}, {700, CentralHeader("XL/styles.xml")}},
       "xlsx"},
      {"entries after the end record are ignored",
       {{0, LocalHeader("a")}, {600, end_record}, {700, LocalHeader("word/x")}},
       "zip"},
      {"name cut by the window end",
       {{0, LocalHeader("a")}, {20 * kUnit - 33, LocalHeader("word")}},
       "zip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes file;
    for (const auto& [at, bytes] : c.parts) Place(file, at, bytes);
    // Files are padded to at least 48 bytes, a little more than one 30-byte local header with a
    // short name.
    file.resize(std::max<std::size_t>(file.size(), 48), 0);
    Fixture f(file);
    const auto found = f.Detect();
    // Placed at 20 * 512 - 33, the 34-byte header with "word" ends one byte into sector 20. Its
    // name is therefore cut and the archive stays "zip".
    ASSERT_TRUE(found);
    EXPECT_EQ(found->extension, c.extension);
  }
  // A medium that ends inside the twenty sectors ends the search: the archive is a ZIP.
  Bytes short_zip = LocalHeader("a");
  // This file is 1024 + 42 = 1066 bytes, three sectors, with no spare sectors after it. The search
  // hits the medium's end long before sector 20.
  Place(short_zip, 2 * kUnit, LocalHeader("photos/a.jpg"));
  Fixture f(short_zip, kAt, 0);
  EXPECT_EQ(f.Detect()->extension, "zip");
}

// ---- Transport streams ----------------------------------------------------------------------

TEST(TransportStream, CarvedRangesAndEarlierPacketsHideACandidate) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  const Bytes& ts = Samples().at("sample.ts");
  {
    Fixture f(ts);
    f.context.StreamFlag = true;
    // The range from `kAt - 1` to `kAt + 16` covers the candidate's sector, so with `StreamFlag`
    // set it is hidden.
    f.context.CarvedStreamRanges.push_back({kAt - 1, kAt + 16});
    EXPECT_FALSE(f.Detect());
    // The failed call rewrote the flag, so it is set again before the second try.
    f.context.StreamFlag = true;
    f.context.CarvedStreamRanges.clear();
    const auto found = f.Detect();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->code, 20);
    EXPECT_TRUE(f.context.StreamFlag);
    // After a detection that found something else, the range list is not consulted.
    f.context.CarvedStreamRanges.push_back({kAt, kAt});
    f.context.StreamFlag = false;
    EXPECT_TRUE(f.Detect());
  }
  {
    // The stream started a sector earlier: its packets run through the sector before.
    Bytes earlier(kUnit, 0);
    // A sync byte 376 bytes before the sector's end sits two 188-byte packets ahead of the sample,
    // as if the stream began in the sector before.
    earlier[kUnit - 188 * 2] = 0x47;
    earlier.insert(earlier.end(), ts.begin(), ts.end());
    Fixture f(earlier, kAt - 1);
    f.sector = FirstSector(ts);
    f.context.StreamFlag = true;
    EXPECT_FALSE(f.Detect());
    f.context.StreamFlag = false;
    // With the flag cleared, the packets before are not looked at and the candidate is detected.
    EXPECT_TRUE(f.Detect());
  }
  {
    // A stream at the very first sector has nothing before it.
    Fixture f(ts, 0);
    // At sector 0 there is no sector before, so the earlier-packet check finds nothing even with
    // the flag set.
    f.context.StreamFlag = true;
    EXPECT_TRUE(f.Detect(0));
  }
  {
    // Fewer than 22 packets on the medium.
    Bytes cut(ts.begin(), ts.begin() + 3 * kUnit);
    Fixture f(cut, kAt, 0);
    // Three sectors hold 1536 bytes, enough for only 8 whole 188-byte packets. With no spare
    // sectors, the medium ends there.
    EXPECT_FALSE(f.Detect());
  }
}

TEST(TransportStream, BdavTimecodeAfterABdavStream) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  Fixture f(Samples().at("sample.mts"));
  // BDAV packets carry four bytes of time code before each packet, and this sample's first four
  // are nonzero.
  ASSERT_NE(f.sector[0] | f.sector[1] | f.sector[2] | f.sector[3], 0);
  EXPECT_TRUE(f.Detect());
  EXPECT_TRUE(f.context.TimecodeFlag);
  // The next packet with a time code continues that stream.
  EXPECT_FALSE(f.Detect());
  EXPECT_FALSE(f.context.TimecodeFlag);
  EXPECT_TRUE(f.Detect());
}

// ---- Boundary and file-system sectors --------------------------------------------------------

TEST(Boundary, FormatsAndFileSystemMetadataEndALookAhead) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    Bytes sector;
    StreamHeaders headers;
    bool boundary;
  };
  // An MPEG pack header is a boundary only when stream headers count; with `kIgnore` it belongs to
  // the stream being read.
  const Bytes pack = Head({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xBB});
  const Case kCases[] = {
      {"NTFS file record", Text("FILE0"), StreamHeaders::kBoundary, true},
      {"JPEG header", Text("\xFF\xD8\xFF\xE0\x00\x10JFIF"sv), StreamHeaders::kBoundary, true},
      {"executable, though never carved", PortableExecutable(0x0102), StreamHeaders::kBoundary,
       true},
      {"MPEG pack header", pack, StreamHeaders::kBoundary, true},
      {"MPEG pack header inside an MPEG stream", pack, StreamHeaders::kIgnore, false},
      {"zero sector", Bytes(kUnit, 0), StreamHeaders::kBoundary, false},
      {"text", Text("Lorem ipsum dolor sit amet"), StreamHeaders::kBoundary, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DetectorContext context;
    context.current_sector = 10;
    EXPECT_EQ(IsBoundarySector(context, c.sector.data(), kUnit, c.headers), c.boundary);
    // Each call moves `current_sector` forward by one, whatever it answers.
    EXPECT_EQ(context.current_sector, 11u);
  }
}

TEST(Boundary, FileSystemSectorCases) {
  using namespace std::string_view_literals;
  // A jump instruction, then the 8-byte OEM name at offset 3. Only the names listed as true below
  // are taken as file-system boot sectors.
  auto boot = [](std::string_view oem) { return Patch(Head({0xEB, 0x3C, 0x90}), 3, oem); };
  // A short FAT directory: one archived file, then the end mark.
  Bytes directory = Text("README  TXT\x20"sv);
  // Offsets 12 to 31: created 2020-05-17 12:00, accessed 2020-05-18, written 2020-05-18 13:00,
  // cluster 3, 1234 bytes.
  const uint8_t times[] = {0,    0,    0x00, 0x60, 0xB1, 0x50, 0xB2, 0x50, 0, 0,
                           0x00, 0x68, 0xB2, 0x50, 3,    0,    0xD2, 4,    0, 0};
  // The time and cluster fields make the sector look like a real directory entry, not just an 8.3
  // name.
  std::memcpy(directory.data() + 12, times, sizeof(times));
  struct Case {
    const char* name;
    Bytes sector;
    uint32_t unit;
    bool expected;
  };
  const Case kCases[] = {
      {"NTFS file record", Text("FILE"), kUnit, true},
      {"NTFS index block", Text("INDX"), kUnit, true},
      {"log restart area", Patch(Text("RSTR"), 300, "N\0T\0F\0S\0"sv), kUnit, true},
      {"restart area of something else", Text("RSTR"), kUnit, false},
      {"attribute definitions", Text("$\0S\0T\0A\0N\0D\0"sv), kUnit, true},
      {"FAT boot sector", boot("MSDOS5.0"), kUnit, true},
      {"FAT32 boot sector", boot("MSWIN4.1"), kUnit, true},
      {"NTFS boot sector", boot("NTFS    "), kUnit, true},
      {"exFAT boot sector", boot("EXFAT   "), kUnit, true},
      {"boot sector of mkfs.vfat", boot("mkfs.fat"), kUnit, false},
      {"FAT directory", directory, kUnit, true},
      {"unit below 32", Text("FILE"), 31, false},
      {"zero sector", Bytes(kUnit, 0), kUnit, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFileSystemSector(c.sector.data(), c.unit), c.expected);
  }
  // A null sector is answered with false instead of being read.
  EXPECT_FALSE(IsFileSystemSector(nullptr, kUnit));
}

// ---- Hostile bytes ---------------------------------------------------------------------------

// Every matcher on every prefix of every sample, each prefix in a buffer of exactly its length
// so that the address sanitizer sees any read past it; then random sectors and odd units.
TEST(Matchers, NeverReadPastTheBytesHandedIn) {
  if (Samples().empty()) GTEST_SKIP() << "samples could not be unpacked";
  // Adjacent rows sharing a matcher are collapsed into one; a matcher that appears again further
  // on is kept again and run twice.
  std::vector<HeaderMatcher> matchers;
  for (const SignatureRow& row : SignatureTable()) {
    if (matchers.empty() || matchers.back() != row.matcher) matchers.push_back(row.matcher);
  }
  for (const auto& [name, file] : Samples()) {
    SCOPED_TRACE(name);
    Fixture f(file);
    // Prefixes run from 0 to one sector plus 64 bytes, so matchers that read past the first sector
    // are cut too.
    const std::size_t longest = std::min<std::size_t>(file.size(), kUnit + 64);
    for (std::size_t length = 0; length <= longest; ++length) {
      const Bytes prefix(file.begin(), file.begin() + length);
      // An empty prefix is passed as null, so a matcher that touches a null pointer fails here.
      const uint8_t* bytes = length ? prefix.data() : nullptr;
      for (HeaderMatcher m : matchers) {
        // Reset before every matcher, since matchers may move the context's positions.
        f.context.candidate_start = f.context.current_sector = kAt;
        const TypeCode code = m(f.context, bytes, length);
        // Every answer must be a valid type code, `NoMatch` included, below `type_codes::kEnd`.
        EXPECT_TRUE(code >= 0 && code < type_codes::kEnd);
      }
    }
  }
  std::mt19937 rng(3);
  // Includes a zero unit, odd sizes and units far larger than the medium.
  const uint32_t kUnits[] = {512, 0, 33, 520, 4096, 65536, 1u << 20};
  Bytes medium(64 * kUnit);
  for (auto& b : medium) b = static_cast<uint8_t>(rng());
  SectorSource source = MemorySource(medium);
  DetectorContext context;
  context.source = &source;
  for (int i = 0; i < 3000; ++i) {
    context.unit = kUnits[i % std::size(kUnits)];
    // Random lengths from 0 to 699 bytes, shorter and longer than one sector.
    Bytes sector(rng() % 700);
    for (auto& b : sector) b = static_cast<uint8_t>(rng());
    // Give the rare signatures a chance: a real format's first bytes over random data.
    if (i % 2 && !sector.empty()) {
      const auto& [name, file] = *std::next(Samples().begin(), i % Samples().size());
      std::memcpy(sector.data(), file.data(),
                  std::min(sector.size(), std::min<std::size_t>(file.size(), 16)));
    }
    // Sectors 0 to 79 on a 64-sector medium, so look-ahead and look-back also run past its end.
    const uint64_t at = rng() % 80;
    DetectAtSector(context, at, sector.data(), sector.size());
    IsBoundarySector(context, sector.data(), static_cast<uint32_t>(sector.size()),
                     i % 3 ? StreamHeaders::kBoundary : StreamHeaders::kIgnore);
    // Answers are ignored here; the test fails only by crashing or by a sanitizer report.
    for (HeaderMatcher m : matchers) m(context, sector.data(), sector.size());
  }
}

TEST(DetectorContext, ScratchAndContextsAreIndependent) {
  DetectorContext a, b;
  // Each context owns a scratch buffer of `kScratchBytes`; writes to one are not seen in another.
  EXPECT_EQ(a.Scratch().size(), kScratchBytes);
  a.Scratch()[0] = 1;
  b.Scratch()[0] = 2;
  EXPECT_EQ(a.Scratch()[0], 1);
  a.CarvedStreamRanges.push_back({1, 2});
  EXPECT_TRUE(b.CarvedStreamRanges.empty());
  uint8_t out[512];
  // With no source set, reading sectors fails instead of reading anything.
  EXPECT_FALSE(a.ReadSectors(0, 1, out));  // no source
}

}  // namespace
}  // namespace keldrin
