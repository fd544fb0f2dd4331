// The formats carved beyond the first table, on real files made at test time
// (tests/fixtures/added_formats/make_samples.sh), laid back to back with random bytes, zeros and
// leftovers of other files between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "carving/detectors.h"
#include "carving/formats.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using namespace std::string_view_literals;
namespace tc = type_codes;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kUnit = 512;

struct Sample {
  const char* file;
  TypeCode code;
  std::string_view extension;
};

// Every sample the script makes, with the format and the name the carver must give it.
constexpr Sample kSamples[] = {
    {"vorbis.ogg", tc::kOggVorbis, "ogg"},
    {"opus.opus", tc::kOggOpus, "opus"},
    {"flac.oga", tc::kOggFlac, "oga"},
    {"native.flac", tc::kFlac, "flac"},
    {"plain.mp3", tc::kMp3Frames, "mp3"},
    {"low.mp3", tc::kMp3Frames, "mp3"},
    {"lossy.webp", tc::kWebp, "webp"},
    {"lossless.webp", tc::kWebp, "webp"},
    {"picture.avif", tc::kAvif, "avif"},
    {"picture.heic", tc::kHeic, "heic"},
    {"nikon.nef", tc::kNef, "nef"},
    {"sony.arw", tc::kArw, "arw"},
    {"pentax.pef", tc::kPef, "pef"},
    {"camera.dng", tc::kDng, "dng"},
    {"canon.cr2", tc::kCr2, "cr2"},
    {"olympus.orf", tc::kOrf, "orf"},
    {"manual.html", tc::kHtml, "html"},
    {"drawing.svg", tc::kSvg, "svg"},
    {"mime.xml", tc::kXml, "xml"},
    {"manual.ps", tc::kPostScript, "ps"},
    {"picture.eps", tc::kEps, "eps"},
    {"letter.rtf", tc::kRtf, "rtf"},
    {"script.txt", tc::kText, "txt"},
    {"texts.xz", tc::kXz, "xz"},
    {"gpl.xz", tc::kXz, "xz"},
    {"texts.bz2", tc::kBzip2, "bz2"},
    {"texts.zst", tc::kZstd, "zst"},
    {"gpl.zst", tc::kZstd, "zst"},
    {"docs.tar", tc::kTar, "tar"},
    {"deflated.zip", 35, "zip"},
    {"streamed.zip", 35, "zip"},
    {"classes.jar", 35, "zip"},
    {"aligned.zip", 35, "zip"},
};

const std::string& SampleFolder() {
  static const std::string folder = [] {
    std::string f = testing::FreshFolder("added_formats");
    testing::RunTool(std::string(KELDRIN_SOURCE_DIR) +
                     "/tests/fixtures/added_formats/make_samples.sh " + testing::Quote(f));
    return f;
  }();
  return folder;
}

Bytes Load(const char* name) { return testing::ReadFileBytes(SampleFolder() + "/" + name); }

Bytes Random(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

enum class Gap { kRandom, kZeros, kLeftovers };

struct Placed {
  const Sample* sample;
  uint64_t sector;
  uint64_t size;
};

// The samples at sector starts, each followed by the rest of its last sector and two more
// sectors of the gap. Leftovers are the middle of another file of another kind: text after
// binary files, a picture's data after text.
Bytes Lay(Gap gap, std::vector<Placed>& placed) {
  const Bytes text = Load("manual.html");
  const Bytes binary = Load("lossless.webp");
  Bytes image(kUnit * 4, 0);  // some room before the first file
  uint32_t seed = 11;
  for (const Sample& s : kSamples) {
    const Bytes file = Load(s.file);
    if (file.empty()) continue;
    placed.push_back({&s, image.size() / kUnit, file.size()});
    image.insert(image.end(), file.begin(), file.end());
    const std::size_t tail = (kUnit - image.size() % kUnit) % kUnit + 2 * kUnit;
    Bytes fill;
    switch (gap) {
      case Gap::kRandom:
        fill = Random(tail, ++seed);
        break;
      case Gap::kZeros:
        fill.assign(tail, 0);
        break;
      case Gap::kLeftovers: {
        const bool is_text = s.code >= tc::kHtml && s.code <= tc::kText;
        const Bytes& from = is_text ? binary : text;
        fill.assign(from.begin() + 3000, from.begin() + 3000 + static_cast<std::ptrdiff_t>(tail));
        break;
      }
    }
    image.insert(image.end(), fill.begin(), fill.end());
  }
  return image;
}

struct Medium {
  explicit Medium(Bytes image) : bytes(std::move(image)), source(MemorySource(bytes)) {
    context.unit = kUnit;
    context.source = &source;
    context.total = bytes.size() / kUnit;
  }
  std::optional<Detection> Detect(uint64_t sector) {
    return DetectAtSector(context, sector, bytes.data() + sector * kUnit, kUnit);
  }
  uint64_t Size(const Detection& d, uint64_t sector) {
    return d.size_finder(context, bytes.data() + sector * kUnit, kUnit);
  }
  Bytes bytes;
  SectorSource source;
  DetectorContext context;
};

TEST(AddedFormats, RealFilesBetweenGapsComeBackExact) {
  std::vector<Placed> probe;
  Lay(Gap::kZeros, probe);
  if (probe.size() < std::size(kSamples)) {
    std::string missing;
    for (const Sample& s : kSamples) {
      if (std::none_of(probe.begin(), probe.end(), [&](const Placed& p) { return p.sample == &s; }))
        missing += std::string(" ") + s.file;
    }
    ADD_FAILURE() << "samples the tools did not make (scripts/install-deps.sh installs them):"
                  << missing;
  }
  for (Gap gap : {Gap::kRandom, Gap::kZeros, Gap::kLeftovers}) {
    std::vector<Placed> placed;
    Medium medium(Lay(gap, placed));
    std::vector<bool> inside(medium.bytes.size() / kUnit, false);
    for (const Placed& p : placed) {
      SCOPED_TRACE(std::string(p.sample->file) + " gap " + std::to_string(static_cast<int>(gap)));
      for (uint64_t s = p.sector; s < p.sector + (p.size + kUnit - 1) / kUnit; ++s)
        inside[s] = true;
      const std::optional<Detection> found = medium.Detect(p.sector);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->code, p.sample->code);
      EXPECT_EQ(found->extension, p.sample->extension);
      ASSERT_NE(found->size_finder, nullptr);
      EXPECT_EQ(medium.Size(*found, p.sector), p.size);
      EXPECT_EQ(medium.context.last_callback_result, 0);
    }
    // Between the files, nothing starts a file of the added formats.
    for (uint64_t s = 0; s < inside.size(); ++s) {
      if (inside[s]) continue;
      const std::optional<Detection> found = medium.Detect(s);
      EXPECT_FALSE(found && found->code > NoMatch) << "sector " << s << " as " << found->extension;
    }
  }
}

// The file cut short by the end of the medium keeps everything up to that end.
TEST(AddedFormats, FileCutByMediumEndKeepsWhatThereIs) {
  for (const char* name :
       {"texts.xz", "texts.bz2", "texts.zst", "docs.tar", "vorbis.ogg", "native.flac", "plain.mp3",
        "picture.heic", "nikon.nef", "aligned.zip", "streamed.zip"}) {
    SCOPED_TRACE(name);
    Bytes file = Load(name);
    if (file.empty()) GTEST_SKIP() << "sample missing";
    file.resize(file.size() / 2 / kUnit * kUnit);
    Medium medium(file);
    const std::optional<Detection> found = medium.Detect(0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(medium.Size(*found, 0), file.size());
  }
}

// The engine may bound the end search at the next header it saw: no walk reads or answers past it.
TEST(AddedFormats, EndSearchStopsAtTheBoundTheEngineSets) {
  for (const char* name : {"docs.tar", "texts.xz", "vorbis.ogg", "manual.html", "streamed.zip"}) {
    SCOPED_TRACE(name);
    Bytes file = Load(name);
    if (file.size() < 4 * kUnit) GTEST_SKIP() << "sample missing";
    Medium medium(file);
    medium.context.search_end_sector = 3;
    const std::optional<Detection> found = medium.Detect(0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(medium.Size(*found, 0), 3 * kUnit);
  }
}

// A file cut short by the next one (a leftover of an earlier file, the rest of it overwritten)
// ends at the latest where the next file begins, even when its last record claims more bytes,
// and the next file is still found there.
TEST(AddedFormats, CutFileEndsWhereTheNextFileBegins) {
  const Bytes next = Load("lossy.webp");
  if (next.empty()) GTEST_SKIP() << "sample missing";
  for (const char* name : {"plain.mp3", "vorbis.ogg", "native.flac", "picture.heic", "texts.zst",
                           "texts.xz", "texts.bz2", "nikon.nef", "deflated.zip", "classes.jar"}) {
    SCOPED_TRACE(name);
    const Bytes file = Load(name);
    if (file.size() < 4 * kUnit) continue;
    const std::size_t boundary = file.size() / 2 / kUnit * kUnit;
    Bytes image(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(boundary - 100));
    const Bytes noise = Random(100, 5);
    image.insert(image.end(), noise.begin(), noise.end());
    image.insert(image.end(), next.begin(), next.end());
    image.resize((image.size() / kUnit + 2) * kUnit, 0);
    Medium medium(image);
    const std::optional<Detection> found = medium.Detect(0);
    ASSERT_TRUE(found.has_value());
    const uint64_t size = medium.Size(*found, 0);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, boundary);
    const std::optional<Detection> webp = medium.Detect(boundary / kUnit);
    ASSERT_TRUE(webp.has_value());
    EXPECT_EQ(webp->code, tc::kWebp);
  }
}

// A document ends with its closing token and the line breaks after it; text that lay behind it
// (spaces, another document's lines) is not the document's, and a comment before the root
// element may hold markup of its own.
TEST(AddedFormats, DocumentsEndAfterTheirClosingLine) {
  const std::string commented =
      "<?xml version=\"1.0\"?>\n<!-- kept as <entries> by the <tool> -->\n<list>\n"
      "  <entry name=\"a\"/>\n</list>\n";
  struct Case {
    const char* name;
    Bytes document;
  };
  std::vector<Case> cases = {{"commented XML", Bytes(commented.begin(), commented.end())}};
  for (const char* name : {"manual.html", "drawing.svg", "mime.xml", "letter.rtf", "manual.ps"}) {
    Bytes file = Load(name);
    if (!file.empty()) cases.push_back({name, file});
  }
  const std::string behind = "   indented lines of an older text\nand more of them\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = c.document;
    image.insert(image.end(), behind.begin(), behind.end());
    image.resize((image.size() / kUnit + 2) * kUnit, 0);
    Medium medium(image);
    const std::optional<Detection> found = medium.Detect(0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(medium.Size(*found, 0), c.document.size());
  }
}

// Offsets of a file's Ogg pages.
std::vector<std::size_t> OggPages(const Bytes& file) {
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "OggS", 4) == 0) pages.push_back(i);
  }
  return pages;
}

uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
void PutLe32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Damage inside a file ends the walk where its last intact record ends, and a directory chain
// that loops back still ends.
TEST(AddedFormats, DamageEndsTheWalkAtTheLastIntactRecord) {
  struct Case {
    const char* name;
    const char* file;
    // Damages the file; answers the size the walk must give.
    std::function<uint64_t(Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"Ogg page with a wrong CRC", "vorbis.ogg",
       [](Bytes& f) -> uint64_t {
         const auto pages = OggPages(f);
         if (pages.size() < 4) return 0;
         f[pages[3] + 40] ^= 0x55;
         return pages[3];
       }},
      {"tar header with a wrong checksum", "docs.tar",
       [](Bytes& f) -> uint64_t {
         // The second member's header: after the first header and its data.
         const uint64_t size =
             std::stoull(std::string(f.begin() + 124, f.begin() + 135), nullptr, 8);
         const uint64_t second = 512 + (size + 511) / 512 * 512;
         f[second + 1] ^= 0x01;
         return second;
       }},
      {"zstd block of the reserved type", "texts.zst",
       [](Bytes& f) -> uint64_t {
         // The frame header, the first block, then the second block marked reserved.
         const uint8_t descriptor = f[4];
         const bool single = (descriptor >> 5) & 1;
         const std::size_t dict[4] = {0, 1, 2, 4}, fcs[4] = {0, 2, 4, 8};
         const std::size_t header = 5 + (single ? 0 : 1) + dict[descriptor & 3] +
                                    ((descriptor >> 6) == 0 && single ? 1 : fcs[descriptor >> 6]);
         const uint32_t first = f[header] | (f[header + 1] << 8) | (f[header + 2] << 16);
         if (first & 1) return 0;  // a single block
         const std::size_t second = header + 3 + (((first >> 1) & 3) == 1 ? 1 : first >> 3);
         f[second] |= 0x06;
         return second;
       }},
      {"ZIP whose second local header is overwritten", "aligned.zip",
       [](Bytes& f) -> uint64_t {
         f[512 + 2] = 'X';
         return 512;
       }},
      {"ZIP whose end record is lost", "streamed.zip",
       [](Bytes& f) -> uint64_t {
         const std::size_t end = f.size() - 22;
         if (Le32(f, end) != 0x06054B50u) return 0;
         f[end + 3] = 'X';
         return end;
       }},
      {"IFD chain that loops back to the first directory", "nikon.nef",
       [](Bytes& f) -> uint64_t {
         const uint32_t ifd0 = Le32(f, 4);
         const uint16_t n0 = f[ifd0] | (f[ifd0 + 1] << 8);
         const uint32_t ifd1 = Le32(f, ifd0 + 2 + 12 * n0);
         if (ifd1 == 0) return 0;
         const uint16_t n1 = f[ifd1] | (f[ifd1 + 1] << 8);
         PutLe32(f, ifd1 + 2 + 12 * n1, ifd0);
         return f.size();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Load(c.file);
    if (file.empty()) continue;
    const uint64_t expected = c.damage(file);
    ASSERT_NE(expected, 0u);
    Bytes image = file;
    image.resize((image.size() / kUnit + 4) * kUnit, 0);
    const Bytes noise = Random(image.size() - file.size(), 3);
    std::copy(noise.begin(), noise.end(), image.begin() + static_cast<std::ptrdiff_t>(file.size()));
    Medium medium(image);
    const std::optional<Detection> found = medium.Detect(0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(medium.Size(*found, 0), expected);
  }
}

// Near misses: the magic of a format without the structure behind it is no file.
TEST(AddedFormats, NearMissesAreNotDetected) {
  auto with = [](std::string_view head, uint32_t seed) {
    Bytes b = Random(kUnit * 16, seed);
    std::memcpy(b.data(), head.data(), head.size());
    return b;
  };
  Bytes ogg = Load("vorbis.ogg");
  Bytes xz = Load("texts.xz");
  Bytes flac = Load("native.flac");
  Bytes mp3 = Load("plain.mp3");
  Bytes tar = Load("docs.tar");
  Bytes webp = Load("lossy.webp");
  if (ogg.empty() || xz.empty() || flac.empty() || mp3.empty() || tar.empty() || webp.empty()) {
    GTEST_SKIP() << "samples missing";
  }
  auto cut_after = [](Bytes b, std::size_t keep, uint32_t seed) {
    const Bytes noise = Random(kUnit * 16, seed);
    b.resize(keep);
    b.insert(b.end(), noise.begin(), noise.end());
    return b;
  };
  // A camera file whose maker is one no raw format belongs to is a plain TIFF.
  Bytes scanner = Load("nikon.nef");
  if (auto at = std::search(scanner.begin(), scanner.end(), "NIKON", "NIKON" + 5);
      at != scanner.end()) {
    *at = 'X';
  }
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x20;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"Ogg first page with a wrong CRC", flip(ogg, 40)},
      {"Ogg page that is not the first", with("OggS\x00\x00"sv, 1)},
      {"xz header with a wrong CRC", flip(xz, 8)},
      {"FLAC without its stream information", with("fLaC\x01\x00\x00\x22"sv, 2)},
      {"one MPEG audio frame, then noise", cut_after(mp3, 420, 3)},
      {"tar header with a wrong checksum", flip(tar, 100)},
      {"RIFF WEBP with an unknown chunk", flip(webp, 13)},
      {"XML declaration before binary data", with("<?xml version=\"1.0\"?>\n<a>\x01\x02\x80"sv, 4)},
      {"HTML mark then binary", with("<html>\x01\x02\x80\x81\xFE\xFF\x00\x07"sv, 5)},
      {"ftyp of an unknown brand", with("\x00\x00\x00\x18"
                                        "ftypabcd\x00\x00\x00\x00"sv,
                                        6)},
      {"bzip2 mark without a block", with("BZh9AAAAAA"sv, 7)},
      {"zstd magic with the reserved bit", with("\x28\xB5\x2F\xFD\x08"sv, 8)},
      {"Fujifilm mark with a bad version", with("FUJIFILMCCD-RAW 02x1"sv, 9)},
      {"TIFF of a scanner: no camera maker", scanner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.size() < kUnit) continue;
    Bytes image = c.bytes;
    image.resize((image.size() / kUnit + 1) * kUnit, 0);
    Medium medium(image);
    const std::optional<Detection> found = medium.Detect(0);
    EXPECT_FALSE(found && found->code > NoMatch) << found->extension;
  }
  // And pure noise starts none of them, at any sector.
  Medium noise(Random(kUnit * 4096, 99));
  for (uint64_t s = 0; s < 4096; ++s) {
    const std::optional<Detection> found = noise.Detect(s);
    EXPECT_FALSE(found && found->code > NoMatch) << "sector " << s;
  }
}

// Files found by a file system carry their names: a text file passes its content check without
// the header carving needs (its first cluster may hold anything after its end), a picture must
// carry its own header.
TEST(AddedFormats, ExtensionCheckOfFoundFiles) {
  DetectorContext context;
  const std::string_view html_fragment = "<p>A page without its head</p>\n";
  const Bytes fragment(html_fragment.begin(), html_fragment.end());
  EXPECT_EQ(
      CheckExtensionSignature(context, fragment.data(), fragment.size(), "HTML", nullptr, kUnit, 0),
      1);
  const Bytes webp = Load("lossy.webp");
  if (webp.empty()) GTEST_SKIP() << "sample missing";
  EXPECT_EQ(CheckExtensionSignature(context, webp.data(), kUnit, "webp", nullptr, kUnit, 0), 1);
  EXPECT_EQ(CheckExtensionSignature(context, webp.data(), kUnit, "heic", nullptr, kUnit, 0), 0);
  EXPECT_EQ(
      CheckExtensionSignature(context, fragment.data(), fragment.size(), "avif", nullptr, kUnit, 0),
      0);
}

}  // namespace
}  // namespace keldrin
