// ZIP and the formats built on it (OpenDocument, Open XML, EPUB, JAR, APK): the archive is walked
// record by record, so that a member's local header or a stored member (a picture, another
// archive) that happens to begin a sector is known to be the archive's own content.
#include <algorithm>

#include "carving/format_util.h"

namespace keldrin::formats {
namespace {

using namespace std::string_view_literals;

constexpr uint32_t kLocalHeader = 0x04034B50u;      // PK 3 4
constexpr uint32_t kCentralHeader = 0x02014B50u;    // PK 1 2
constexpr uint32_t kEndRecord = 0x06054B50u;        // PK 5 6
constexpr uint32_t kZip64EndRecord = 0x06064B50u;   // PK 6 6
constexpr uint32_t kZip64Locator = 0x07064B50u;     // PK 6 7
constexpr uint32_t kDescriptor = 0x08074B50u;       // PK 7 8
constexpr uint32_t kSignatureRecord = 0x05054B50u;  // PK 5 5
constexpr uint32_t kArchiveExtra = 0x08064B50u;     // PK 6 8
constexpr uint32_t kSpanMarker = 0x30304B50u;       // PK 0 0, before the first local header
constexpr std::string_view kApkBlockMagic = "APK Sig Block 42"sv;

constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kEndBytes = 22;

// The zip64 sizes a local header's extra field carries for the 32-bit fields that overflowed.
struct Sizes {
  uint64_t compressed;
  bool zip64;
};

std::optional<Sizes> LocalSizes(FileReader& reader, uint64_t at, const uint8_t* h) {
  const uint16_t name = LoadLe16(h + 26);
  const uint16_t extra = LoadLe16(h + 28);
  const uint32_t compressed = LoadLe32(h + 18);
  const uint32_t plain = LoadLe32(h + 22);
  if (compressed != 0xFFFFFFFFu && plain != 0xFFFFFFFFu) return Sizes{compressed, false};
  // The zip64 field lists the plain size, then the compressed size, of those that overflowed.
  if (extra > FileReader::kMaxSpan) return std::nullopt;
  const uint8_t* e = reader.At(at + kLocalBytes + name, extra);
  if (e == nullptr) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= extra;) {
    const uint16_t id = LoadLe16(e + i);
    const uint16_t bytes = LoadLe16(e + i + 2);
    if (bytes > extra - i - 4) return std::nullopt;
    if (id == 0x0001) {
      std::size_t field = i + 4;
      if (plain == 0xFFFFFFFFu) field += 8;
      if (compressed != 0xFFFFFFFFu) return Sizes{compressed, true};
      if (field + 8 > i + 4 + bytes) return std::nullopt;
      return Sizes{LoadLe64(e + field), true};
    }
    i += 4 + std::size_t{bytes};
  }
  return std::nullopt;
}

// Where the data of a member whose sizes follow it ends, with its descriptor: the first
// descriptor whose compressed size is the distance from the data's start (signed or not, 32- or
// 64-bit sizes). Nothing when the walk reaches the reader's limit first.
std::optional<uint64_t> AfterDescriptor(FileReader& reader, uint64_t data) {
  uint64_t from = data;
  while (from < reader.Limit()) {
    const std::span<const uint8_t> part = reader.From(from);
    if (part.empty()) return std::nullopt;
    const void* hit = std::memchr(part.data(), 'P', part.size());
    if (hit == nullptr) {
      from += part.size();
      continue;
    }
    const uint64_t p = from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - part.data());
    from = p + 1;
    const uint8_t* s = reader.At(p, 4);
    if (s == nullptr || s[1] != 'K') continue;
    const uint32_t signature = LoadLe32(s);
    const uint64_t length = p - data;
    if (signature == kDescriptor) {
      const uint8_t* d = reader.At(p, std::min<uint64_t>(24, reader.Limit() - p));
      if (d == nullptr || reader.Limit() - p < 16) return std::nullopt;
      if (LoadLe32(d + 8) == length) return p + 16;
      if (reader.Limit() - p >= 24 && LoadLe64(d + 8) == length) return p + 24;
    } else if (signature == kLocalHeader || signature == kCentralHeader) {
      // A descriptor without its signature: CRC, then the sizes, right before the next record.
      if (length >= 12) {
        const uint8_t* d = reader.At(p - 8, 4);
        if (d != nullptr && LoadLe32(d) == length - 12) return p;
      }
      if (length >= 20) {
        const uint8_t* d = reader.At(p - 16, 8);
        if (d != nullptr && LoadLe64(d) == length - 20) return p;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

ZipWalk WalkZip(FileReader& reader, uint32_t unit) {
  const uint64_t limit = reader.Limit();
  uint64_t at = 0;
  bool central = false;  // the central directory has begun: no more local entries
  bool any_local = false;
  std::vector<uint64_t> sector_records;
  // The last record known sound: the one being read may be where the structure broke.
  uint64_t last_record = 0;
  uint64_t reading = 0;
  // The medium or the search ends inside the data of a record whose header holds.
  auto cut = [&]() { return ZipWalk{limit, false, std::move(sector_records), reading}; };
  auto broken = [&](uint64_t sound) {
    return ZipWalk{std::min(sound, limit), false, std::move(sector_records), last_record};
  };
  while (at < limit) {
    if (unit != 0 && at % unit == 0 && at != 0) sector_records.push_back(at);
    const uint8_t* h = reader.At(at, std::min<uint64_t>(kCentralBytes, limit - at));
    if (h == nullptr || limit - at < 4) return broken(at);
    const uint64_t left = limit - at;
    const uint32_t signature = LoadLe32(h);
    last_record = reading;
    reading = at;
    if (signature == kLocalHeader && !central) {
      if (left < kLocalBytes) return broken(at);
      const uint16_t flags = LoadLe16(h + 6);
      const uint64_t data = at + kLocalBytes + LoadLe16(h + 26) + LoadLe16(h + 28);
      const std::optional<Sizes> sizes = LocalSizes(reader, at, h);
      if (!sizes) return broken(at);
      if (data > limit) return cut();  // cut short: keep what there is
      const bool trailing = (flags & 0x0008) != 0;
      if (trailing && (sizes->compressed == 0 || sizes->zip64)) {
        // Streamed: the sizes come after the data.
        const std::optional<uint64_t> next = AfterDescriptor(reader, data);
        if (!next) return cut();
        at = *next;
      } else {
        if (sizes->compressed > limit - data) return cut();
        at = data + sizes->compressed;
        if (trailing) {
          // The descriptor behind data whose size the header already gave.
          const uint8_t* d = reader.At(at, std::min<uint64_t>(16, limit - at));
          if (d != nullptr && limit - at >= 16 && LoadLe32(d) == kDescriptor) {
            at += LoadLe32(d + 8) == sizes->compressed ? 16 : 24;
          } else if (d != nullptr && limit - at >= 12 && LoadLe32(d + 4) == sizes->compressed) {
            at += 12;
          }
        }
      }
      any_local = true;
      continue;
    }
    if (!any_local && signature == kSpanMarker) {
      at += 4;
      continue;
    }
    if (!any_local) return broken(at);
    switch (signature) {
      case kCentralHeader: {
        if (left < kCentralBytes) return broken(at);
        central = true;
        at += kCentralBytes + uint64_t{LoadLe16(h + 28)} + LoadLe16(h + 30) + LoadLe16(h + 32);
        continue;
      }
      case kEndRecord: {
        if (left < kEndBytes) return broken(at);
        const uint64_t end = at + kEndBytes + LoadLe16(h + 20);
        // An archive of entries always has a directory; an end record right after the entries
        // belongs to a stored archive that was cut, not to this one.
        if (!central || end > limit) return broken(at);
        return {end, true, std::move(sector_records), at};
      }
      case kZip64EndRecord: {
        if (left < 12) return broken(at);
        const uint64_t size = LoadLe64(h + 4);
        if (size > left - 12) return broken(at);
        central = true;
        at += 12 + size;
        continue;
      }
      case kZip64Locator:
        at += 20;
        continue;
      case kSignatureRecord:
        if (left < 6) return broken(at);
        at += 6 + uint64_t{LoadLe16(h + 4)};
        continue;
      case kArchiveExtra:
        if (left < 8) return broken(at);
        at += 8 + uint64_t{LoadLe32(h + 4)};
        continue;
      default:
        break;
    }
    // An Android signing block between the entries and the directory: its size, its pairs, the
    // size again and its magic.
    if (!central && left >= 32) {
      const uint64_t size = LoadLe64(h);
      if (size >= 24 && size <= left - 8) {
        const uint8_t* tail = reader.At(at + 8 + size - 24, 24);
        if (tail != nullptr && LoadLe64(tail) == size &&
            std::memcmp(tail + 8, kApkBlockMagic.data(), kApkBlockMagic.size()) == 0) {
          at += 8 + size;
          continue;
        }
      }
    }
    return broken(at);
  }
  return cut();
}

}  // namespace keldrin::formats
