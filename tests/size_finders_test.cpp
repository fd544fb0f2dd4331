#include "carving/size_finders.h"

#include <gtest/gtest.h>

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

constexpr std::string_view kJfif = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01"sv;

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

TEST(LookAhead, JpegEndInTheHeaderSectorReadsNothing) {
  std::vector<uint8_t> image = Random(512 * 8);
  Put(image, 0, kJfif);
  Put(image, 300, "\xFF\xD9"sv);
  std::fill(image.begin() + 302, image.begin() + 512, 0);
  Medium m(image);
  EXPECT_EQ(m.Size(JpegEndMarker), 302u);
  EXPECT_TRUE(m.reported.empty());
}

TEST(LookAhead, JpegStopsAtTheNextFileUnlessItsEndCameFirst) {
  std::vector<uint8_t> image = Random(512 * 40);
  Put(image, 0, kJfif);
  Put(image, 512, kJfif);  // another picture right behind the header sector
  Medium next(image);
  EXPECT_EQ(next.Size(JpegEndMarker), 512u);

  image = Random(512 * 40);
  Put(image, 0, kJfif);
  Put(image, 512 * 3 + 100, "\xFF\xD9"sv);
  std::fill(image.begin() + 512 * 3 + 102, image.begin() + 512 * 4, 0);
  Put(image, 512 * 4 + 10, "\xFF\xD9"sv);  // not followed by zeros: inside the data
  Put(image, 512 * 30, kJfif);
  Medium ended(image);
  EXPECT_EQ(ended.Size(JpegEndMarker), 512u * 3 + 102);
}

TEST(LookAhead, GifTrailerFollowedByDataIsNoEnd) {
  std::vector<uint8_t> image = Random(512 * 6);
  Put(image, 0, "GIF89a"sv);
  for (std::size_t i = 0; i + 1 < image.size(); ++i) {
    if (image[i] == 0 && image[i + 1] == 0x3B) image[i + 1] = 0x3C;
  }
  Put(image, 512 + 40, std::string_view("\x00\x3B", 2));       // more data follows in the sector
  Put(image, 512 * 2 + 510, std::string_view("\x00\x3B", 2));  // ends exactly at a sector end
  Medium m(image);
  EXPECT_EQ(m.Size(GifTrailer), 512u * 3);
}

TEST(LookAhead, ZipEndsAfterTheLastEndRecordOfThePiece) {
  std::vector<uint8_t> image = Random(512 * 200);
  Put(image, 0, "PK\x03\x04"sv);
  for (std::size_t i = 0; i + 3 < image.size(); ++i) {
    if (image[i] == 'P' && image[i + 1] == 'K') image[i] = 'Q';
  }
  Put(image, 0, "PK\x03\x04"sv);
  std::vector<uint8_t> record(22, 0);
  Put(record, 0, "PK\x05\x06"sv);
  Put(image, 512 * 5, std::string_view(reinterpret_cast<char*>(record.data()), 22));
  record[20] = 3;  // with a 3-byte comment
  Put(image, 512 * 9, std::string_view(reinterpret_cast<char*>(record.data()), 22));
  Medium m(image);
  EXPECT_EQ(m.Size(ZipEnd), 512u * 9 + 25);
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
  Put(image, 0, "\0\0\0\x18" "ftypisom"sv);
  const std::size_t mdat = 512 + 65536 - 6;
  Put(image, 0x18, "\0\0\0\0" "free"sv);
  PutBe32(image, 0x18, static_cast<uint32_t>(mdat - 0x18));
  Put(image, mdat, "\0\0\x13\x88" "mdat"sv);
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
