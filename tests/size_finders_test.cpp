#include "carving/size_finders.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/status.h"

namespace keldrin {
namespace {

using namespace size_finders;
using namespace std::string_view_literals;

std::vector<uint8_t> Random(std::size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

void Put(std::vector<uint8_t>& image, std::size_t at, std::string_view bytes) {
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size());
  std::memcpy(image.data() + at, bytes.data(), bytes.size());
}
void PutLe32(std::vector<uint8_t>& image, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBe32(std::vector<uint8_t>& image, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The start of a JPEG: its JFIF segment, then a comment that runs past the sector.
constexpr std::string_view kJfif =
    "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xFE\xFF\xFF"sv;

// A medium holding a file at sector 0, and the context a detection there leaves behind.
struct Medium {
  explicit Medium(std::vector<uint8_t> image, uint32_t unit = 512) : bytes(std::move(image)) {
    source = MemorySource(bytes);
    context.unit = unit;
    context.source = &source;
    context.total = bytes.size() / unit;
    context.scan_progress = &Medium::Progress;
    context.user_data = this;
  }
  uint64_t Size(SizeFinder finder) {
    return finder(context, bytes.data(), std::min<std::size_t>(bytes.size(), context.unit));
  }
  static int32_t Progress(void* self, int32_t, int32_t, int32_t, uint64_t current, uint64_t,
                          uint64_t, int32_t) {
    auto* m = static_cast<Medium*>(self);
    m->reported.push_back(current);
    return m->answer;
  }

  std::vector<uint8_t> bytes;
  SectorSource source;
  DetectorContext context;
  std::vector<uint64_t> reported;
  int32_t answer = 0;
};

TEST(HeaderSizes, FieldsCapsAndShortInput) {
  struct Case {
    const char* name;
    SizeFinder finder;
    std::vector<uint8_t> bytes;
    uint64_t expected;
  };
  auto with = [](std::size_t n, std::size_t at, std::string_view field) {
    std::vector<uint8_t> b(n, 0);
    Put(b, at, field);
    return b;
  };
  const std::vector<Case> cases = {
      {"bitmap field", BitmapLength, with(40, 0, "BM\x36\x10\x00\x00"sv), 0x1036},
      {"bitmap field 0", BitmapLength, with(40, 0, "BM"sv), 0},
      {"bitmap capped", BitmapLength, with(40, 0, "BM\xFF\xFF\xFF\xFF"sv), 134217728},
      {"bitmap short", BitmapLength, with(5, 0, "BM\x01"sv), 0},
      {"riff", RiffLength, with(16, 0, "RIFF\x64\x00\x00\x00"sv), 108},
      {"riff short", RiffLength, with(15, 0, "RIFF\x64"sv), 512},
      {"flash plain", FlashMovieLength, with(8, 0, "FWS\x05\x2C\x01\x00\x00"sv), 300},
      {"flash capped", FlashMovieLength, with(8, 0, "FWS\x05\xFF\xFF\xFF\xFF"sv), 268435456},
      {"flash compressed", FlashMovieLength, with(8, 0, "CWS\x08\x2C\x01\x00\x00"sv), 512},
      {"cabinet", CabinetLength, with(36, 0, "MSCF\0\0\0\0\x88\x13\x00\x00"sv), 5000},
      {"cabinet capped", CabinetLength, with(36, 8, "\xFF\xFF\xFF\xFF"sv), 1073741824},
      {"cabinet short", CabinetLength, with(35, 8, "\x88\x13"sv), 512},
      {"font no tables", FontTables, with(16, 0, std::string_view("\0\x01\0\0\0\0", 6)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorContext context;
    EXPECT_EQ(c.finder(context, c.bytes.data(), c.bytes.size()), c.expected);
  }
}

TEST(HeaderSizes, AsfFilePropertiesAndBroadcast) {
  std::vector<uint8_t> header(512, 0);
  const std::size_t q = 30 + 24;
  Put(header, q, "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"sv);
  PutLe32(header, q + 40, 123456);
  DetectorContext context;
  EXPECT_EQ(AsfFileProperties(context, header.data(), header.size()), 123456u);
  PutLe32(header, q + 44, 1);  // a file size above 4 GiB
  EXPECT_EQ(AsfFileProperties(context, header.data(), header.size()), 268435456u);
  header[q + 88] = 1;  // broadcast: the size field means nothing
  EXPECT_EQ(AsfFileProperties(context, header.data(), header.size()), 512u);
  EXPECT_EQ(AsfFileProperties(context, header.data(), q + 60), 512u);
}

TEST(HeaderSizes, IconAndFontDirectories) {
  std::vector<uint8_t> icon(512, 0);
  Put(icon, 0, std::string_view("\0\0\x01\0\x02\0", 6));
  PutLe32(icon, 6 + 8, 100), PutLe32(icon, 6 + 12, 38);
  PutLe32(icon, 22 + 8, 300), PutLe32(icon, 22 + 12, 138);
  DetectorContext context;
  EXPECT_EQ(IconDirectory(context, icon.data(), icon.size()), 438u);

  std::vector<uint8_t> font(512, 0);
  Put(font, 0, std::string_view("\0\x01\0\0\0\x03", 6));
  const uint32_t tables[3][2] = {{1000, 50}, {60, 2000}, {500, 20}};
  for (int i = 0; i < 3; ++i) {
    PutBe32(font, 12 + 16 * i + 8, tables[i][0]);
    PutBe32(font, 12 + 16 * i + 12, tables[i][1]);
  }
  EXPECT_EQ(FontTables(context, font.data(), font.size()), 2060u);
  // A directory beyond the bytes handed in, with nothing to read it from.
  EXPECT_EQ(FontTables(context, font.data(), 40), 512u);
}

// Minimal but complete structures, each followed on the medium by leftovers that hold the
// format's end marker again: only the structure tells where the file ends.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string PngChunk(std::string_view type, const std::string& data) {
  std::string chunk = Be32(static_cast<uint32_t>(data.size())) + std::string(type) + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4),
                          static_cast<uInt>(chunk.size() - 4));
  return chunk + Be32(static_cast<uint32_t>(crc));
}
std::string PngFile(std::size_t data_bytes) {
  std::string data(data_bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 8));
  // An end chunk's bytes inside the data must not end the file.
  data.replace(100, 12, PngChunk("IEND", ""));
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         PngChunk("IHDR", std::string("\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 13)) +
         PngChunk("IDAT", data) + PngChunk("IEND", "");
}
std::string GifFile(std::size_t sub_blocks) {
  std::string gif("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13);
  gif += std::string("\0\0\0\xFF\xFF\xFF", 6);                // two-colour table
  gif += std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);  // graphic control
  gif += std::string("\x2C\0\0\0\0\x10\0\x10\0\0\x02", 11);   // image, code size 2
  for (std::size_t i = 0; i < sub_blocks; ++i) {
    gif += '\xFF';
    std::string block(255, static_cast<char>(i));
    block[10] = 0, block[11] = 0x3B;  // a trailer's bytes inside the data
    gif += block;
  }
  gif += std::string("\0\x3B", 2);
  return gif;
}
std::string JpegFile(std::size_t entropy_bytes) {
  std::string jpeg("\xFF\xD8", 2);
  // An Exif segment holding a whole thumbnail, end of image included.
  const std::string thumb = std::string("Exif\0\0\xFF\xD8\xFF\xDB\0\x04\0\0\xFF\xD9", 16);
  jpeg +=
      std::string("\xFF\xE1", 2) + Be32(static_cast<uint32_t>(thumb.size() + 2)).substr(2) + thumb;
  jpeg += std::string("\xFF\xDB\x00\x04\x00\x01", 6);
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  for (std::size_t i = 0; i < entropy_bytes; ++i) {
    const char c = static_cast<char>((i * 131) >> 3);
    jpeg += c;
    if (c == '\xFF') jpeg += '\0';                           // stuffing
    if (i % 700 == 699) jpeg += std::string("\xFF\xD3", 2);  // a restart
  }
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);  // a second scan
  jpeg += std::string("\x12\x34\xFF\x00\x56", 5);
  return jpeg + std::string("\xFF\xD9", 2);
}

// Lays file at sector 0, its sector's rest and two more sectors filled with leftovers that
// carry the format's end marker, then random data.
std::vector<uint8_t> OnUsedMedium(const std::string& file, std::string_view marker,
                                  std::size_t sectors = 80) {
  std::vector<uint8_t> image = Random(512 * sectors, static_cast<uint32_t>(file.size()));
  Put(image, 0, file);
  Put(image, file.size() + 1, marker);
  Put(image, (file.size() / 512 + 1) * 512 + 3, marker);
  return image;
}

TEST(StructureWalks, EndsWhereTheStructureEnds) {
  struct Case {
    const char* name;
    std::string file;
    std::string_view marker;
    SizeFinder finder;
  };
  const Case kCases[] = {
      {"PNG within its header sector", PngFile(200), "IEND\xAE\x42\x60\x82"sv, PngEndChunk},
      {"PNG over several pieces", PngFile(150000), "IEND\xAE\x42\x60\x82"sv, PngEndChunk},
      {"GIF within its header sector", GifFile(1), "\x00\x3B"sv, GifTrailer},
      {"GIF over several pieces", GifFile(600), "\x00\x3B"sv, GifTrailer},
      {"JPEG within its header sector", JpegFile(300), "\xFF\xD9"sv, JpegEndMarker},
      {"JPEG over several pieces", JpegFile(200000), "\xFF\xD9"sv, JpegEndMarker},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Medium m(OnUsedMedium(c.file, c.marker, 2 + c.file.size() / 512 + 20));
    EXPECT_EQ(m.Size(c.finder), c.file.size());
    EXPECT_FALSE(m.context.size_incomplete);
    if (c.file.size() < 512) {
      EXPECT_TRUE(m.reported.empty());
    }
  }
}

TEST(StructureWalks, CutOffOrBrokenFilesKeepWhatWasFoundAndSaySo) {
  const std::string png = PngFile(20000);
  const std::string jpeg = JpegFile(20000);
  // The medium ends inside the file: all of it that is there.
  {
    std::vector<uint8_t> image(png.begin(), png.begin() + 512 * 10);
    Medium m(image);
    EXPECT_EQ(m.Size(PngEndChunk), 512u * 10);
    EXPECT_TRUE(m.context.size_incomplete);
  }
  // Another file's header inside it: the walk stops there, whatever the lengths say.
  {
    std::vector<uint8_t> image = OnUsedMedium(jpeg, "\xFF\xD9"sv);
    Put(image, 512 * 12, kJfif);
    Medium m(image);
    EXPECT_EQ(m.Size(JpegEndMarker), 512u * 12);
    EXPECT_TRUE(m.context.size_incomplete);
  }
  // A CRC mismatch: the file ends before the damaged chunk.
  {
    std::vector<uint8_t> image = OnUsedMedium(png, "IEND\xAE\x42\x60\x82"sv);
    image[33 + 8 + 5000] ^= 1;  // inside the IDAT data
    Medium m(image);
    EXPECT_EQ(m.Size(PngEndChunk), 33u);
    EXPECT_TRUE(m.context.size_incomplete);
  }
  // A chunk length no PNG may have.
  {
    std::vector<uint8_t> image = OnUsedMedium(png, "IEND\xAE\x42\x60\x82"sv);
    PutBe32(image, 33, 0x80000010u);
    Medium m(image);
    EXPECT_EQ(m.Size(PngEndChunk), 33u);
    EXPECT_TRUE(m.context.size_incomplete);
  }
  // A GIF block that is none of extension, image or trailer.
  {
    std::string gif = GifFile(3);
    gif[19] = 'x';
    Medium m(OnUsedMedium(gif, "\x00\x3B"sv));
    EXPECT_EQ(m.Size(GifTrailer), 19u);
    EXPECT_TRUE(m.context.size_incomplete);
  }
}

std::string Gzip(const std::string& text, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(StructureWalks, GzipInflatesToItsTrailerAndChecksIt) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string gz = Gzip(text, 6);
  Medium m(OnUsedMedium(gz, "\x1F\x8B\x08"sv, 2 + gz.size() / 512 + 10));
  EXPECT_EQ(m.Size(GzipMember), gz.size());
  EXPECT_FALSE(m.context.size_incomplete);
  // The trailer's CRC-32 disagrees with the data: the stream up to the failed check, marked.
  std::vector<uint8_t> bad = m.bytes;
  bad[gz.size() - 8] ^= 0x55;
  Medium damaged(bad);
  EXPECT_EQ(damaged.Size(GzipMember), gz.size() - 4);
  EXPECT_TRUE(damaged.context.size_incomplete);
  // Members written one after the other (gzip -c a >> b) make one file; a member that begins a
  // sector after one that ended there is the next file.
  std::string second = Gzip(text.substr(0, 777), 9);
  std::string joined = gz + second;
  if (joined.size() % 512 == 0) joined = gz + Gzip(text.substr(0, 778), 9);
  Medium both(OnUsedMedium(joined, "\x1F\x8B\x08"sv, 2 + joined.size() / 512 + 10));
  EXPECT_EQ(both.Size(GzipMember), joined.size());
  const std::string stored = Gzip(text.substr(0, 3 * 512 - 23), 0);  // 23 bytes of framing
  ASSERT_EQ(stored.size(), 3u * 512);
  Medium apart(OnUsedMedium(stored + second, "\x1F\x8B\x08"sv, 20));
  EXPECT_EQ(apart.Size(GzipMember), stored.size());
}

// A little-endian TIFF: directories at the given offsets, each with two strips.
TEST(StructureWalks, TiffExtentFollowsDirectoriesStripsAndOutOfLineValues) {
  std::vector<uint8_t> image = Random(512 * 40);
  Put(image, 0, std::string_view("II\x2A\x00\x08\x00\x00\x00", 8));
  auto le16 = [&](std::size_t at, uint16_t v) {
    image[at] = static_cast<uint8_t>(v), image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto entry = [&](std::size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(at, tag), le16(at + 2, type), PutLe32(image, at + 4, count), PutLe32(image, at + 8, value);
  };
  auto directory = [&](std::size_t at, uint32_t strips_at, uint32_t next) {
    le16(at, 3);
    entry(at + 2, 273, 4, 2, strips_at);       // two strip offsets, out of line
    entry(at + 14, 279, 4, 2, strips_at + 8);  // and their byte counts
    entry(at + 26, 270, 2, 20, 3000);          // a description stored at 3000
    PutLe32(image, at + 38, next);
  };
  directory(8, 100, 200);
  PutLe32(image, 100, 1000), PutLe32(image, 104, 4000);
  PutLe32(image, 108, 500), PutLe32(image, 112, 900);  // strips end at 1500 and 4900
  directory(200, 300, 8);                              // the chain loops back to the first
  PutLe32(image, 300, 6000), PutLe32(image, 304, 6100);
  PutLe32(image, 308, 50), PutLe32(image, 312, 7);  // the furthest byte: 6107
  Medium m(image);
  EXPECT_EQ(m.Size(TiffExtent), 6107u);
  EXPECT_FALSE(m.context.size_incomplete);
  // A strip beyond the next file's header: cut there, and marked.
  Put(image, 512 * 6, kJfif);
  Medium cut(image);
  EXPECT_EQ(cut.Size(TiffExtent), 512u * 6);
  EXPECT_TRUE(cut.context.size_incomplete);
}

TEST(LookAhead, PdfEndsAtEofLineOrTrailer) {
  std::vector<uint8_t> image = Random(512 * 20);
  Put(image, 0, "%PDF-1.4"sv);
  Put(image, 512 * 4, "trailer"sv);
  Medium trailer(image);
  EXPECT_EQ(trailer.Size(PdfEnd), 512u * 4 + 7);
  Put(image, 512 * 6, "%%EOF\r\n"sv);
  Medium eof(image);
  EXPECT_EQ(eof.Size(PdfEnd), 512u * 6 + 7);
}

TEST(LookAhead, TransportStreamEndsAtTheLastWholePacket) {
  std::vector<uint8_t> image = Random(512 * 400);
  const std::size_t packets = 300;
  for (std::size_t k = 0; k < packets; ++k) image[188 * k] = 0x47;
  image[188 * packets] = 0x12;  // the stream breaks here
  Medium m(image);
  m.context.StreamFlag = true;  // as detection of a stream leaves it
  EXPECT_EQ(m.Size(TransportStreamExtent), 188u * packets);
  ASSERT_EQ(m.context.CarvedStreamRanges.size(), 1u);
  EXPECT_EQ(m.context.CarvedStreamRanges[0].first, 0u);
  EXPECT_EQ(m.context.CarvedStreamRanges[0].last, (188u * packets + 511) / 512 - 1);
}

TEST(LookAhead, PiecesAndLimitFollowTheSectorSize) {
  // 4096-byte sectors: pieces of 16 sectors, and the 8 MiB MIDI limit is 2048 sectors.
  std::vector<uint8_t> image = Random(4096 * 2100);
  Put(image, 0, "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x7F\xFF\xFF\xFF"sv);
  Medium m(image, 4096);
  EXPECT_EQ(m.Size(MidiTracks), 4096u + 8388608);
  ASSERT_EQ(m.reported.size(), 128u);
  EXPECT_EQ(m.reported[0], 16u);
  EXPECT_EQ(m.reported.back(), 2048u);
}

TEST(LookAhead, MidiTracksWhereverTheyLie) {
  // Three tracks: the first inside the header sector, the third's chunk header cut by the
  // edge of the first look-ahead piece.
  std::vector<uint8_t> image = Random(512 * 300);
  Put(image, 0, "MThd\x00\x00\x00\x06\x00\x01\x00\x03\x00\x60"sv);
  Put(image, 14, "MTrk"sv), PutBe32(image, 18, 100);
  const std::size_t second = 14 + 8 + 100;
  const std::size_t third = 512 + 65536 - 4;
  Put(image, second, "MTrk"sv), PutBe32(image, second + 4, third - second - 8);
  Put(image, third, "MTrk"sv), PutBe32(image, third + 4, 5000);
  Medium m(image);
  EXPECT_EQ(m.Size(MidiTracks), third + 8 + 5000);
}

TEST(LookAhead, ArchiveEndsFromTheirOwnStructures) {
  std::vector<uint8_t> seven = Random(512 * 30);
  Put(seven, 0, "7z\xBC\xAF\x27\x1C\x00\x04"sv);
  std::fill(seven.begin() + 12, seven.begin() + 28, 0);
  PutLe32(seven, 12, 4000);  // packed streams after the 32-byte start header
  PutLe32(seven, 20, 77);    // then the header
  Medium m7(seven);
  EXPECT_EQ(m7.Size(SevenZipEnd), 32u + 4000 + 77);

  std::vector<uint8_t> rar = Random(512 * 30);
  Put(rar, 0, "Rar!\x1A\x07\x00"sv);
  Put(rar, 512 * 7 + 505, std::string_view("\xC4\x3D\x7B\x00\x40\x07\x00", 7));
  Medium mr(rar);
  EXPECT_EQ(mr.Size(RarEndBlock), 512u * 8);

  // An APE tag whose header lies in one piece and whose footer in the next.
  std::vector<uint8_t> ape = Random(512 * 300);
  Put(ape, 0, "MAC "sv);
  const std::size_t tag = 512 + 65536 - 40;
  Put(ape, tag, "APETAGEX\xD0\x07\x00\x00"sv);
  PutLe32(ape, tag + 12, 200), PutLe32(ape, tag + 20, 0xA0000000);
  Medium ma(ape);
  EXPECT_EQ(ma.Size(ApeTagEnd), tag + 32 + 200);
}

TEST(LookAhead, EndOfMediumAndCancel) {
  // Running out of medium mid-piece keeps every sector up to the end.
  std::vector<uint8_t> image = Random(512 * 150 + 512);
  Put(image, 0, "8BPS"sv);
  Medium end(image);
  EXPECT_EQ(end.Size(UntilBoundary128M), image.size());

  Medium cancelled(image);
  cancelled.answer = CancelCode;
  EXPECT_EQ(cancelled.Size(UntilBoundary128M), 512u);
  EXPECT_EQ(cancelled.context.last_callback_result, CancelCode);
  EXPECT_EQ(cancelled.reported.size(), 1u);
}

TEST(LookAhead, CompoundFileStructureAndFallback) {
  // A header whose DIFAT chain points past the medium: the answer stays a bounded count.
  std::vector<uint8_t> image = Random(512 * 64);
  Put(image, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv);
  Put(image, 0x1E, std::string_view("\x09\x00", 2));
  PutLe32(image, 0x2C, 200);       // FAT sectors
  PutLe32(image, 0x40, 0);         // mini-FAT sectors
  PutLe32(image, 0x44, 0x100000);  // first DIFAT sector, far beyond
  PutLe32(image, 0x48, 1);         // DIFAT sectors
  Medium broken(image);
  const uint64_t size = broken.Size(CompoundFileSize);
  EXPECT_LE(size, 134217727u);
  EXPECT_EQ(size, (128u * 200 + 1) * 512);

  // No sane header: read ahead for the document's user type.
  PutLe32(image, 0x1E, 7);
  Put(image, 512 * 9 + 100, std::string_view("\x01\x00\xFE\xFF\x03\x0A", 6));
  Put(image, 512 * 9 + 300, "Microsoft Office Word \xCE\xC4\xB5\xB5"sv);
  Medium fallback(image);
  EXPECT_EQ(fallback.Size(CompoundFileSize), 512u * 10);
}

TEST(LookAhead, RecordWalksEndWhereTheRecordsEnd) {
  // Atoms of an ISO media file, the second cut by the edge of the first look-ahead piece;
  // zero padding after the last atom ends the walk there.
  std::vector<uint8_t> image = Random(512 * 300);
  Put(image, 0,
      "\0\0\0\x18"
      "ftypisom"sv);
  const std::size_t mdat = 512 + 65536 - 6;
  Put(image, 0x18,
      "\0\0\0\0"
      "free"sv);
  PutBe32(image, 0x18, static_cast<uint32_t>(mdat - 0x18));
  Put(image, mdat,
      "\0\0\x13\x88"
      "mdat"sv);
  std::fill(image.begin() + mdat + 5000, image.begin() + mdat + 5000 + 16, 0);
  Medium atoms(image);
  EXPECT_EQ(atoms.Size(IsoMediaAtoms), mdat + 5000);

  // A length that points past the next file: the boundary ends it as for any other stream.
  PutBe32(image, mdat, 0x7FFFFFFF);
  Put(image, 512 * 200, kJfif);
  Medium bogus(image);
  EXPECT_EQ(bogus.Size(IsoMediaAtoms), 512u * 200);

  // A SQLite header with a stale page count says nothing; a current one gives pages x size.
  std::vector<uint8_t> db = Random(512 * 40);
  Put(db, 0, "SQLite format 3\0\x04\x00"sv);
  PutBe32(db, 24, 5), PutBe32(db, 28, 3), PutBe32(db, 92, 5);
  Medium current(db);
  EXPECT_EQ(current.Size(SqlitePages), 3u * 1024);
  PutBe32(db, 92, 4);
  Put(db, 512 * 20, kJfif);
  Medium stale(db);
  EXPECT_EQ(stale.Size(SqlitePages), 512u * 20);
}

TEST(ByteSearch, ForwardBackwardAndAcceptedMarkers) {
  const uint8_t data[] = {1, 0xFF, 0xD9, 2, 0xFF, 0xD9, 0, 0};
  EXPECT_EQ(FindForward(data, sizeof data, "\xFF\xD9"), 1u);
  EXPECT_EQ(FindBackward(data, sizeof data, "\xFF\xD9"), 4u);
  EXPECT_FALSE(FindForward(nullptr, 4, "ab"));
  EXPECT_FALSE(FindBackward(data, 1, "\xFF\xD9"));
  EXPECT_FALSE(IsAcceptedEndMarker(data, sizeof data, 1, 2, 8));
  EXPECT_TRUE(IsAcceptedEndMarker(data, sizeof data, 4, 2, 8));
  EXPECT_TRUE(IsAcceptedEndMarker(data, sizeof data, 1, 2, 3));  // ends at a sector end
}

}  // namespace
}  // namespace keldrin
