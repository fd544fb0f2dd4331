// Pictures: WebP, HEIF and AVIF, and camera raw files (TIFF-based, Canon CR3, Fujifilm RAF).
#include <algorithm>
#include <array>
#include <vector>

#include "carving/format_util.h"

namespace keldrin::formats {
namespace {

using namespace std::string_view_literals;
namespace tc = type_codes;

// ---- ISO boxes -------------------------------------------------------------------------------

bool IsBrand(const uint8_t* p, std::initializer_list<std::string_view> brands) {
  return std::any_of(brands.begin(), brands.end(),
                     [&](std::string_view b) { return std::memcmp(p, b.data(), 4) == 0; });
}

// ---- TIFF --------------------------------------------------------------------------------------

struct Tiff {
  bool big_endian;
  uint16_t U16(const uint8_t* p) const { return big_endian ? LoadBe16(p) : LoadLe16(p); }
  uint32_t U32(const uint8_t* p) const { return big_endian ? LoadBe32(p) : LoadLe32(p); }
};

constexpr uint32_t TypeBytes(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
    default:
      return 0;
  }
}

constexpr uint16_t kMagicTiff = 42;
constexpr uint16_t kMagicOrfRo = 0x4F52;  // "RO"
constexpr uint16_t kMagicOrfRs = 0x5352;  // "RS"
constexpr uint16_t kMagicRw2 = 0x55;

// The byte order and magic of a TIFF-like header, or nothing.
std::optional<std::pair<Tiff, uint16_t>> TiffHeader(const uint8_t* b, std::size_t n) {
  if (n < 8) return std::nullopt;
  Tiff t{};
  if (b[0] == 'I' && b[1] == 'I') {
    t.big_endian = false;
  } else if (b[0] == 'M' && b[1] == 'M') {
    t.big_endian = true;
  } else {
    return std::nullopt;
  }
  const uint16_t magic = t.U16(b + 2);
  if (magic != kMagicTiff && magic != kMagicOrfRo && magic != kMagicOrfRs && magic != kMagicRw2) {
    return std::nullopt;
  }
  return std::make_pair(t, magic);
}

constexpr uint16_t kTagMake = 0x010F;
constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagStripByteCounts = 0x0117;
constexpr uint16_t kTagTileOffsets = 0x0144;
constexpr uint16_t kTagTileByteCounts = 0x0145;
constexpr uint16_t kTagSubIfds = 0x014A;
constexpr uint16_t kTagJpegOffset = 0x0201;
constexpr uint16_t kTagJpegLength = 0x0202;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagDngVersion = 0xC612;
constexpr uint16_t kTagRw2JpegFromRaw = 0x002E;

// IFD0 facts the matcher decides by.
struct Ifd0Facts {
  std::string_view make;
  bool dng = false;
  bool sub_ifds = false;
  bool exif = false;
  uint16_t entries = 0;
};

std::optional<Ifd0Facts> ReadIfd0(const Tiff& t, const uint8_t* b, std::size_t n) {
  const uint32_t ifd = t.U32(b + 4);
  if (ifd < 8 || ifd > n || n - ifd < 2) return std::nullopt;
  Ifd0Facts f;
  f.entries = t.U16(b + ifd);
  if (f.entries == 0 || f.entries > 512) return std::nullopt;
  uint16_t previous_tag = 0;
  for (uint32_t i = 0; i < f.entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * std::size_t{i};
    if (e > n || n - e < 12) break;  // the rest lies past what was read
    const uint16_t tag = t.U16(b + e);
    const uint16_t type = t.U16(b + e + 2);
    const uint32_t count = t.U32(b + e + 4);
    // Entries are sorted by tag and of known types; anything else is not a directory.
    if (tag < previous_tag || TypeBytes(type) == 0) return std::nullopt;
    previous_tag = tag;
    if (tag == kTagDngVersion) f.dng = true;
    if (tag == kTagSubIfds) f.sub_ifds = true;
    if (tag == kTagExifIfd) f.exif = true;
    if (tag == kTagMake && type == 2 && count > 1 && count < 64) {
      const std::size_t at = count <= 4 ? e + 8 : t.U32(b + e + 8);
      if (at <= n && n - at >= count) {
        f.make = {reinterpret_cast<const char*>(b + at), count - 1};
      }
    }
  }
  return f;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The walk over every directory of a TIFF file: the IFD chain, SubIFDs, the Exif and GPS
// directories. The end is the furthest byte any of them, their out-of-line values, strips,
// tiles or embedded previews reach.
class TiffWalk {
 public:
  TiffWalk(FileReader& reader, const Tiff& t) : reader_(reader), t_(t) {}

  uint64_t Run(uint32_t first_ifd) {
    queue_.push_back(first_ifd);
    while (!queue_.empty() && visited_.size() < kMaxIfds) {
      const uint32_t ifd = queue_.back();
      queue_.pop_back();
      // A directory seen before is a loop in the chain.
      if (std::find(visited_.begin(), visited_.end(), ifd) != visited_.end()) continue;
      visited_.push_back(ifd);
      Directory(ifd);
    }
    return end_;
  }

 private:
  static constexpr std::size_t kMaxIfds = 64;
  static constexpr uint32_t kMaxArray = 1 << 16;

  void Extend(uint64_t offset, uint64_t bytes, bool data) {
    if (offset > UINT64_MAX - bytes) return;
    const uint64_t end = offset + bytes;
    // A value past the readable bytes is taken only for image data: the file was cut there.
    // An out-of-line value pointing past it is more likely a stray offset.
    if (end > reader_.Limit()) {
      if (data && offset < reader_.Limit()) end_ = std::max(end_, reader_.Limit());
      return;
    }
    end_ = std::max(end_, end);
  }

  // The values of an entry as numbers (SHORT or LONG), at most kMaxArray of them.
  std::vector<uint32_t> Values(const uint8_t* e) {
    const uint16_t type = t_.U16(e + 2);
    const uint32_t count = t_.U32(e + 4);
    std::vector<uint32_t> out;
    if ((type != 3 && type != 4 && type != 13) || count == 0 || count > kMaxArray) return out;
    const uint32_t size = TypeBytes(type);
    const uint64_t total = uint64_t{count} * size;
    out.reserve(count);
    if (total <= 4) {
      for (uint32_t i = 0; i < count; ++i) {
        out.push_back(size == 2 ? t_.U16(e + 8 + 2 * i) : t_.U32(e + 8));
      }
      return out;
    }
    const uint64_t at = t_.U32(e + 8);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = reader_.At(at + uint64_t{i} * size, size);
      if (p == nullptr) break;
      out.push_back(size == 2 ? t_.U16(p) : t_.U32(p));
    }
    return out;
  }

  void Directory(uint32_t ifd) {
    const uint8_t* p = reader_.At(ifd, 2);
    if (p == nullptr) return;
    const uint16_t n = t_.U16(p);
    if (n == 0 || n > 1024) return;
    const uint64_t table_end = uint64_t{ifd} + 2 + 12ull * n + 4;
    const uint8_t* table = reader_.At(ifd, static_cast<std::size_t>(table_end - ifd));
    if (table == nullptr) {
      Extend(ifd, table_end - ifd, true);
      return;
    }
    Extend(ifd, table_end - ifd, false);
    // Copy: the reads below may move the reader's window.
    std::vector<uint8_t> entries(table, table + (table_end - ifd));
    std::vector<uint32_t> offsets[3], lengths[3];  // strips, tiles, preview
    for (uint16_t i = 0; i < n; ++i) {
      const uint8_t* e = entries.data() + 2 + 12 * i;
      const uint16_t tag = t_.U16(e);
      const uint16_t type = t_.U16(e + 2);
      const uint32_t count = t_.U32(e + 4);
      const uint64_t bytes = uint64_t{count} * TypeBytes(type);
      if (bytes > 4) Extend(t_.U32(e + 8), bytes, tag == kTagRw2JpegFromRaw);
      switch (tag) {
        case kTagStripOffsets:
          offsets[0] = Values(e);
          break;
        case kTagStripByteCounts:
          lengths[0] = Values(e);
          break;
        case kTagTileOffsets:
          offsets[1] = Values(e);
          break;
        case kTagTileByteCounts:
          lengths[1] = Values(e);
          break;
        case kTagJpegOffset:
          offsets[2] = Values(e);
          break;
        case kTagJpegLength:
          lengths[2] = Values(e);
          break;
        case kTagSubIfds:
        case kTagExifIfd:
        case kTagGpsIfd:
          for (uint32_t sub : Values(e)) queue_.push_back(sub);
          break;
        default:
          break;
      }
    }
    for (int k = 0; k < 3; ++k) {
      const std::size_t m = std::min(offsets[k].size(), lengths[k].size());
      for (std::size_t i = 0; i < m; ++i) Extend(offsets[k][i], lengths[k][i], true);
    }
    const uint8_t* next = entries.data() + entries.size() - 4;
    const uint32_t following = t_.U32(next);
    if (following != 0) queue_.push_back(following);
  }

  FileReader& reader_;
  Tiff t_;
  std::vector<uint32_t> queue_;
  std::vector<uint32_t> visited_;
  uint64_t end_ = 0;
};

}  // namespace

// ---- WebP --------------------------------------------------------------------------------------

TypeCode Webp(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 32 || !Has(b, n, 0, "RIFF"sv) || !Has(b, n, 8, "WEBP"sv)) {
    return NoMatch;
  }
  const uint32_t riff = LoadLe32(b + 4);
  const uint32_t chunk = LoadLe32(b + 16);
  if (riff < 4 + 8 + 10 || chunk > riff - 12) return NoMatch;
  if (Has(b, n, 12, "VP8 "sv)) return Has(b, n, 23, "\x9D\x01\x2A"sv) ? tc::kWebp : NoMatch;
  if (Has(b, n, 12, "VP8L"sv)) return b[20] == 0x2F ? tc::kWebp : NoMatch;
  if (Has(b, n, 12, "VP8X"sv)) return chunk == 10 && (b[20] & 0xC1) == 0 ? tc::kWebp : NoMatch;
  return NoMatch;
}

uint64_t WebpSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 8) return context.unit;
  // The RIFF length counts the form type and every chunk, padded to even.
  const uint64_t size = uint64_t{LoadLe32(b + 4)} + 8;
  FileReader reader(context, b, n, size);
  return reader.CutAtNextFile(reader.Limit());
}

// ---- HEIF, AVIF, CR3 ---------------------------------------------------------------------------

TypeCode IsoImage(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 16 || !Has(b, n, 4, "ftyp"sv)) return NoMatch;
  const uint32_t ftyp = LoadBe32(b);
  if (ftyp < 16 || ftyp > 256 || ftyp % 4 != 0 || ftyp > n) return NoMatch;
  const uint8_t* major = b + 8;
  if (IsBrand(major, {"crx "sv})) return tc::kCr3;
  if (IsBrand(major, {"avif"sv, "avis"sv})) return tc::kAvif;
  const bool heif = IsBrand(major, {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv});
  const bool generic = IsBrand(major, {"mif1"sv, "msf1"sv});
  if (!heif && !generic) return NoMatch;
  // A generic HEIF brand: the compatible brands tell the picture coding.
  for (uint32_t at = 16; at + 4 <= ftyp; at += 4) {
    if (IsBrand(b + at, {"avif"sv, "avis"sv})) return tc::kAvif;
  }
  return tc::kHeic;
}

uint64_t WalkIsoBoxes(FileReader& reader) {
  uint64_t at = 0;
  for (int boxes = 0; boxes < 100000; ++boxes) {
    if (at == reader.Limit()) return at;
    const uint8_t* h = reader.At(at, 8);
    if (h == nullptr) return reader.Limit();
    if ((at == 0) != (std::memcmp(h + 4, "ftyp", 4) == 0) || !IsTopLevelBox(h + 4)) return at;
    uint64_t size = LoadBe32(h);
    if (size == 0) return reader.Limit();  // the last box runs to the end of the file
    if (size == 1) {
      const uint8_t* large = reader.At(at + 8, 8);
      if (large == nullptr) return reader.Limit();
      size = LoadBe64(large);
      if (size < 16) return at;
    } else if (size < 8) {
      return at;
    }
    reader.Vouch(at + 1);
    if (size > reader.Limit() - at) return reader.Limit();
    at += size;
  }
  return at;
}

uint64_t IsoImageSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kPictureCap);
  const uint64_t end = reader.CutAtNextFile(WalkIsoBoxes(reader));
  return end == 0 ? context.unit : end;
}

// ---- TIFF-based raw ----------------------------------------------------------------------------

TypeCode TiffRaw(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 16) return NoMatch;
  const auto header = TiffHeader(bytes, length);
  if (!header) return NoMatch;
  const auto [t, magic] = *header;
  const bool cr2 = magic == kMagicTiff && Has(bytes, length, 8, "CR\x02\x00"sv);
  // Directories and the make text usually lie in the first few kilobytes.
  const std::span<const uint8_t> probe = Probe(context, bytes, length, 8192);
  const auto ifd0 = ReadIfd0(t, probe.data(), probe.size());
  // The makers' own header marks decide alone when the first directory lies further on.
  const bool own_mark = cr2 || magic != kMagicTiff;
  if (!ifd0 && !(own_mark && t.U32(bytes + 4) >= probe.size())) return NoMatch;
  if (magic == kMagicRw2) return t.big_endian ? NoMatch : tc::kRw2;
  if (magic == kMagicOrfRo || magic == kMagicOrfRs) return tc::kOrf;
  if (cr2) return tc::kCr2;
  if (ifd0->dng) return tc::kDng;
  // Plain TIFF headers: the camera maker decides, and a camera file carries its SubIFDs or Exif.
  if (!ifd0->sub_ifds && !ifd0->exif) return NoMatch;
  if (StartsWithText(ifd0->make, "NIKON"sv)) return tc::kNef;
  if (StartsWithText(ifd0->make, "SONY"sv)) return tc::kArw;
  if (StartsWithText(ifd0->make, "PENTAX"sv) || StartsWithText(ifd0->make, "RICOH IMAGING"sv)) {
    return tc::kPef;
  }
  return NoMatch;
}

uint64_t WalkTiff(FileReader& reader) {
  const uint8_t* h = reader.At(0, 8);
  if (h == nullptr) return reader.Limit();
  const auto header = TiffHeader(h, 8);
  if (!header) return 0;
  const Tiff t = header->first;
  return TiffWalk(reader, t).Run(t.U32(h + 4));
}

uint64_t TiffRawSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kPictureCap);
  const uint64_t end = reader.CutAtNextFile(WalkTiff(reader));
  return end == 0 ? context.unit : end;
}

// ---- RAF ---------------------------------------------------------------------------------------

namespace {
constexpr std::size_t kRafOffsets = 0x54;  // preview, CFA header, CFA: offset and length each
}

TypeCode Raf(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < kRafOffsets + 24 || !Has(b, n, 0, "FUJIFILMCCD-RAW "sv)) return NoMatch;
  // The format version is four ASCII digits.
  for (int i = 16; i < 20; ++i) {
    if (b[i] < '0' || b[i] > '9') return NoMatch;
  }
  const uint32_t preview = LoadBe32(b + kRafOffsets);
  const uint32_t preview_length = LoadBe32(b + kRafOffsets + 4);
  if (preview < kRafOffsets + 24 || preview_length < 4) return NoMatch;
  // The preview is a JPEG; when it starts in the header sector, it must look like one.
  if (preview + 2 <= n && (b[preview] != 0xFF || b[preview + 1] != 0xD8)) return NoMatch;
  return tc::kRaf;
}

uint64_t RafSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < kRafOffsets + 24) return context.unit;
  uint64_t end = 0;
  for (int k = 0; k < 3; ++k) {
    const uint64_t offset = LoadBe32(b + kRafOffsets + 8 * k);
    const uint64_t length = LoadBe32(b + kRafOffsets + 8 * k + 4);
    if (offset != 0) end = std::max(end, offset + length);
  }
  FileReader reader(context, b, n, end);
  return std::max<uint64_t>(reader.CutAtNextFile(reader.Limit()), 1);
}

}  // namespace keldrin::formats
