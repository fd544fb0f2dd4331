/*
 * Identifies file formats from the leading bytes of a sector. Each exported matcher takes a
 * DetectorContext and the bytes at hand, and returns a TypeCode or NoMatch. Most of them compare
 * fixed signatures and a few header fields through Has, which keeps every comparison inside the
 * given length. The compound-file, Open XML and transport-stream matchers go further: they read
 * more sectors through context.ReadSectors into context.ProbeBuffer, either to tell subtypes apart
 * or to confirm a weak signature. CarvedExtension then uses the same leading bytes to pick a
 * narrower extension for a few of the codes those matchers return.
 */
#include "carving/matchers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/byte_order.h"

namespace keldrin::matchers {
namespace {

using namespace std::string_view_literals;

// Format codes answered by the matchers.
constexpr TypeCode kWordCompound = 0;
constexpr TypeCode kWordOpenXml = 1;
constexpr TypeCode kOtherCompound = 2;
constexpr TypeCode kExcelCompound = 3;
constexpr TypeCode kExcelOpenXml = 4;
constexpr TypeCode kPowerPointCompound = 5;
constexpr TypeCode kPowerPointOpenXml = 6;

// True when `sig` lies whole inside the first `length` bytes at `at` and matches there.
bool Has(const uint8_t* bytes, std::size_t length, std::size_t at, std::string_view sig) {
  // The order of the two tests keeps `at + sig.size()` from ever being formed, so a huge `at`
  // cannot wrap around. Example: with length 16, at 14 and a 4-byte sig, the remaining 16 - 14 = 2
  // bytes are fewer than 4, so the answer is false.
  if (at > length || length - at < sig.size()) return false;
  return std::memcmp(bytes + at, sig.data(), sig.size()) == 0;
}

// This checks only a non-null pointer and a minimum length. Matchers rely on it before they read
// fixed offsets such as bytes[3] or LoadLe32(bytes + 60), which Has does not guard.
bool Usable(const uint8_t* bytes, std::size_t length, std::size_t minimum) {
  return bytes != nullptr && length >= minimum;
}

// Fonts larger than this are no fonts.
constexpr uint64_t kFontLimit = 1u << 30;

// An ISO media file starts with its file-type box: a length of whole brands, at least the
// major brand, its version and one compatible brand.
bool FileTypeBox(const uint8_t* bytes, std::size_t length) {
  // The box length is read big-endian from the first four bytes. Example: 16, 20 and 4096 pass,
  // while 18 (not a multiple of 4) and 8192 (too large) fail.
  if (!Has(bytes, length, 4, "ftyp"sv)) return false;
  const uint32_t box = LoadBe32(bytes);
  return box >= 16 && box <= 4096 && box % 4 == 0;
}

// Position of the first `sig` wholly inside [from, end) of `bytes`, or `end`.
std::size_t Find(const uint8_t* bytes, std::size_t from, std::size_t end, std::string_view sig) {
  // This early return keeps `end - sig.size()` from wrapping below zero. When `from` lies past the
  // last possible start, the loop never runs and `end` comes back as "not found".
  if (end < sig.size()) return end;
  for (std::size_t p = from; p <= end - sig.size(); ++p) {
    // The first byte is compared before the memcmp, so the full comparison runs only at likely
    // positions.
    if (bytes[p] == static_cast<uint8_t>(sig[0]) &&
        std::memcmp(bytes + p, sig.data(), sig.size()) == 0) {
      return p;
    }
  }
  return end;
}

// The caller must make lower_text.size() bytes readable. Only ASCII upper case is folded, so
// lower_text has to be all lower case or it can never match.
bool EqualsIgnoringCase(const uint8_t* bytes, std::string_view lower_text) {
  for (std::size_t i = 0; i < lower_text.size(); ++i) {
    uint8_t b = bytes[i];
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    if (b != static_cast<uint8_t>(lower_text[i])) return false;
  }
  return true;
}

// ---- Compound file (OLE2) -------------------------------------------------------------------

// Header: 0x30 u32 first directory sector. Sector n of the file is the medium sector after the
// header sector plus n, which holds while the file was written in one piece.
constexpr std::size_t kFirstDirectorySectorAt = 0x30;
constexpr std::size_t kClassIdAt = 0x50;  // of the root entry, first in the directory
constexpr std::size_t kDirectoryEntryBytes = 128;

// These are root-entry class identifiers, compared byte for byte with the 16 bytes at kClassIdAt
// in the first directory sector.
constexpr uint8_t kWordClass[16] = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kExcelClass[16] = {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kExcel5Class[16] = {0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kPowerPointClass[16] = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                          0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

// The first `lower_name.size()` UTF-16 characters of a directory entry's name.
bool StreamNameStarts(const uint8_t* entry, std::string_view lower_name) {
  // Directory names are stored as little-endian 16-bit units. Any unit of 0x80 or above fails,
  // because the expected names are plain ASCII. Only a prefix is compared, so a longer stored name
  // that starts with lower_name still matches.
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    const uint16_t c = LoadLe16(entry + 2 * i);
    if (c >= 0x80) return false;
    uint8_t b = static_cast<uint8_t>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    if (b != static_cast<uint8_t>(lower_name[i])) return false;
  }
  return true;
}

// The subtype is decided in three stages: the leading words of the sector after the header, then
// the root entry's class identifier, then the stream names in the first directory sector. Any read
// failure answers kOtherCompound rather than NoMatch, because the caller has already matched the
// compound signature.
TypeCode CompoundSubtype(DetectorContext& context, const uint8_t* header, std::size_t length) {
  const uint32_t unit = context.unit;
  // A unit of zero, or one larger than kScratchBytes, is refused before ProbeBuffer is asked for a
  // buffer of that size.
  if (unit == 0 || unit > kScratchBytes) return kOtherCompound;
  uint8_t* sector = context.ProbeBuffer(unit).data();
  uint64_t next = 0;
  // The overflow check stops a last-sector number from wrapping to sector 0 and reading the wrong
  // place.
  if (__builtin_add_overflow(context.current_sector, 1, &next) ||
      !context.ReadSectors(next, 1, sector)) {
    return kOtherCompound;
  }
  // A Word stream begins with its FIB identifier, a workbook with a BIFF8 BOF record.
  if (unit >= 2 && LoadLe16(sector) == 0xA5EC) return kWordCompound;
  // Three 16-bit words are checked at offsets 0, 2 and 4; all three must match.
  if (unit >= 6 && LoadLe16(sector) == 0x0809 && LoadLe16(sector + 2) == 0x0010 &&
      LoadLe16(sector + 4) == 0x0600) {
    return kExcelCompound;
  }
  // A header handed in too short to name its directory is read as a failed directory read.
  if (length < kFirstDirectorySectorAt || length - kFirstDirectorySectorAt < 4) {
    return kOtherCompound;
  }
  uint64_t directory = 0;
  // The directory's sector number from header offset 0x30 is added to `next`, so file sector n
  // maps to medium sector current + 1 + n. Example: a header at sector 1000 with directory sector
  // 5 reads sector 1006.
  if (__builtin_add_overflow(next, LoadLe32(header + kFirstDirectorySectorAt), &directory) ||
      !context.ReadSectors(directory, 1, sector)) {
    return kOtherCompound;
  }
  // The class identifier spans 0x50 to 0x5F, so a unit needs at least 96 bytes before it is
  // compared.
  if (unit >= kClassIdAt + 16) {
    const uint8_t* id = sector + kClassIdAt;
    if (std::memcmp(id, kWordClass, 16) == 0) return kWordCompound;
    if (std::memcmp(id, kExcelClass, 16) == 0 || std::memcmp(id, kExcel5Class, 16) == 0) {
      return kExcelCompound;
    }
    if (std::memcmp(id, kPowerPointClass, 16) == 0) return kPowerPointCompound;
  }
  // Only whole 128-byte entries within the one sector are scanned, for example 4 entries in a
  // 512-byte unit. The first entry whose name matches decides the answer.
  for (std::size_t e = 0; e < unit / kDirectoryEntryBytes; ++e) {
    const uint8_t* entry = sector + e * kDirectoryEntryBytes;
    if (StreamNameStarts(entry, "worddocument")) return kWordCompound;
    if (StreamNameStarts(entry, "workbook")) return kExcelCompound;
    if (StreamNameStarts(entry, "powerpoint document")) return kPowerPointCompound;
  }
  return kOtherCompound;
}

// ---- Office Open XML ------------------------------------------------------------------------

constexpr int kOpenXmlWindows = 5;
constexpr uint32_t kSectorsPerWindow = 4;
// The last 4 bytes of one window are carried to the front of the next, so a 4-byte "PK" signature
// split across two reads is still found.
constexpr std::size_t kCarriedBytes = 4;
// A file name starts 30 bytes into a local header and 46 bytes into a central header; those are
// the offsets handed to OpenXmlPartKind.
constexpr std::size_t kLocalNameAt = 30;
constexpr std::size_t kCentralNameAt = 46;
constexpr std::size_t kCentralMinimum = 48;

// The part name prefixes that tell the three applications apart, in the order they are tried.
TypeCode OpenXmlPartKind(const uint8_t* window, std::size_t end, std::size_t name) {
  // Prefixes are tried in this order and the first match wins.
  static constexpr std::pair<std::string_view, TypeCode> kPrefixes[] = {
      {"word", kWordOpenXml}, {"ppt", kPowerPointOpenXml}, {"xl", kExcelOpenXml}};
  for (const auto& [prefix, code] : kPrefixes) {
    // `name < end` rejects a name offset beyond the window. The strict `>` demands at least one
    // byte after the prefix, so a name cut off exactly at the window's end is not counted.
    if (name < end && end - name > prefix.size() && EqualsIgnoringCase(window + name, prefix)) {
      return code;
    }
  }
  return NoMatch;
}

// One window: local and central headers in file order, one of each kind in turn.
TypeCode OpenXmlWindowKind(const uint8_t* window, std::size_t size) {
  // Both searches stop at the first end-of-central-directory record, or at the window's end when
  // there is none.
  const std::size_t end_of_directory = Find(window, 0, size, "PK\x05\x06"sv);
  const std::size_t limit = end_of_directory;
  std::size_t local = 0;
  std::size_t central = 0;
  bool local_left = true;
  bool central_left = true;
  // The loop alternates one local step with one central step, so whichever kind names a known part
  // first decides. Each step resumes one byte past its last hit.
  while (local_left || central_left) {
    if (local_left) {
      local = Find(window, local, limit, "PK\x03\x04"sv);
      if (local >= limit) {
        local_left = false;
      } else {
        // The part name may extend past `limit` up to the window's end, because `size` rather than
        // `limit` is passed as its bound.
        const TypeCode kind = OpenXmlPartKind(window, size, local + kLocalNameAt);
        if (kind != NoMatch) return kind;
        ++local;
      }
    }
    if (central_left) {
      central = Find(window, central, limit, "PK\x01\x02"sv);
      if (central >= limit) {
        central_left = false;
      } else {
        // A central header is read only when kCentralMinimum bytes of it lie within the window.
        if (size - central >= kCentralMinimum) {
          const TypeCode kind = OpenXmlPartKind(window, size, central + kCentralNameAt);
          if (kind != NoMatch) return kind;
        }
        ++central;
      }
    }
  }
  return NoMatch;
}

// Up to five windows of four sectors each are scanned, 20 sectors in all, starting at the current
// sector. Example: with 512-byte units each read is 2048 bytes, and the searched window is 2052
// bytes including the carried ones.
TypeCode OpenXmlSubtype(DetectorContext& context) {
  const uint32_t unit = context.unit;
  if (unit == 0 || unit > kScratchBytes) return NoMatch;
  const std::size_t read_bytes = static_cast<std::size_t>(unit) * kSectorsPerWindow;
  uint8_t* window = context.ProbeBuffer(kCarriedBytes + read_bytes).data();
  // The first window has nothing carried over. Zero bytes cannot begin a "PK" signature, so they
  // cannot produce a false hit.
  std::memset(window, 0, kCarriedBytes);
  uint64_t first = context.current_sector;
  for (int w = 0; w < kOpenXmlWindows; ++w) {
    // This moves the last kCarriedBytes of the previous read to the front, before the new read
    // overwrites the rest.
    if (w > 0) std::memmove(window, window + read_bytes, kCarriedBytes);
    if (!context.ReadSectors(first, kSectorsPerWindow, window + kCarriedBytes)) return NoMatch;
    const TypeCode kind = OpenXmlWindowKind(window, kCarriedBytes + read_bytes);
    if (kind != NoMatch) return kind;
    // A sector number that would overflow ends the search with NoMatch instead of wrapping.
    if (__builtin_add_overflow(first, kSectorsPerWindow, &first)) return NoMatch;
  }
  return NoMatch;
}

// ---- MPEG transport stream ------------------------------------------------------------------

constexpr std::size_t kPacketBytes = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr std::size_t kConfirmBytes = 4096;
// 22 packets at 188-byte steps put the last checked sync byte at 21 × 188 = 3948, inside the 4096
// bytes that are read.
constexpr std::size_t kConfirmPackets = 22;

TypeCode TransportStreamConfirmed(DetectorContext& context) {
  const uint32_t unit = context.unit;
  if (unit == 0 || unit > kScratchBytes) return NoMatch;
  // Whole sectors that cover 4096 bytes, also for sector sizes that do not divide it.
  const uint64_t sectors = (kConfirmBytes + unit - 1) / unit;
  uint8_t* buffer = context.ProbeBuffer(sectors * unit).data();
  if (!context.ReadSectors(context.current_sector, sectors, buffer)) return NoMatch;
  // Only the sync byte at each 188-byte step is checked; packet contents are not.
  for (std::size_t k = 0; k < kConfirmPackets; ++k) {
    if (buffer[k * kPacketBytes] != kSyncByte) return NoMatch;
  }
  // These extra refusals apply only when context.StreamFlag is set. Reading the previous sector
  // overwrites `buffer`, which is no longer needed at that point.
  if (context.StreamFlag) {
    // A stream that already ran through the sector before is not a new one. Sector 0 has
    // nothing before it.
    if (context.current_sector > 0) {
      if (!context.ReadSectors(context.current_sector - 1, 1, buffer)) return NoMatch;
      // The check looks at packet-aligned positions counted back from the end of the previous
      // sector. Example: a 512-byte unit gives j = 1 and 2, which are offsets 324 and 136; a sync
      // byte at either one refuses the match.
      for (std::size_t j = 1; j <= unit / kPacketBytes; ++j) {
        if (buffer[unit - kPacketBytes * j] == kSyncByte) return NoMatch;
      }
    }
    // A candidate start anywhere in an already carved range, both ends included, is refused.
    for (const StreamRange& r : context.CarvedStreamRanges) {
      if (r.first <= context.candidate_start && context.candidate_start <= r.last) return NoMatch;
    }
  }
  return 20;
}

}  // namespace

// Each of the two start codes at offset 0 needs its partner code to begin within the first 32
// bytes, searched from offset 1.
TypeCode MpegStream(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16)) return NoMatch;
  // Capping the window at `length` keeps Find inside the bytes at hand.
  const std::size_t window = std::min<std::size_t>(length, 32);
  if (Has(bytes, length, 0, "\x00\x00\x01\xBA"sv)) {
    return Find(bytes, 1, window, "\x00\x00\x01\xBB"sv) < window ? 15 : NoMatch;
  }
  if (Has(bytes, length, 0, "\x00\x00\x01\xB3"sv)) {
    return Find(bytes, 1, window, "\x00\x00\x01\xB8"sv) < window ? 15 : NoMatch;
  }
  return NoMatch;
}

// Has compares only as many bytes as each brand has. So the three-letter "iso" accepts any major
// brand that begins with those letters.
TypeCode Mp4(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 32) || !FileTypeBox(bytes, length)) return NoMatch;
  static constexpr std::string_view kBrands[] = {"iso"sv,  "mp41"sv, "mp42"sv, "avc1"sv,
                                                 "M4A "sv, "M4B "sv, "M4P "sv, "M4V"sv,
                                                 "f4v "sv, "dash"sv, "mmp4"sv, "MSNV"sv};
  for (std::string_view brand : kBrands) {
    if (Has(bytes, length, 8, brand)) return 18;
  }
  return NoMatch;
}

TypeCode RealMedia(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 4) && Has(bytes, length, 0, ".RMF"sv) ? 23 : NoMatch;
}

TypeCode Asf(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  static constexpr std::string_view kHeaderObject =
      "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv;
  return Usable(bytes, length, 24) && Has(bytes, length, 0, kHeaderObject) ? 24 : NoMatch;
}

TypeCode FlashMovie(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 8)) return NoMatch;
  // The version byte at 3 must be 6 to 15 after "CWS", or below 6 after "FWS".
  if (Has(bytes, length, 0, "CWS"sv) && bytes[3] >= 6 && bytes[3] <= 15) return 26;
  if (Has(bytes, length, 0, "FWS"sv) && bytes[3] < 6) return 26;
  return NoMatch;
}

TypeCode Avi(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "RIFF"sv) &&
                 Has(bytes, length, 8, "AVI "sv) && Has(bytes, length, 12, "LIST"sv)
             ? 22
             : NoMatch;
}

TypeCode FlashVideo(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // Byte 4 is not checked. The four bytes at 5 must read 9 as a big-endian number.
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "FLV\x01"sv) &&
                 Has(bytes, length, 5, "\x00\x00\x00\x09"sv)
             ? 27
             : NoMatch;
}

TypeCode ThreeGpp(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // Unlike Mp4, this checks only the "ftyp" tag and not the box length through FileTypeBox.
  if (!Usable(bytes, length, 32) || !Has(bytes, length, 4, "ftyp"sv)) return NoMatch;
  // 3GPP and 3GPP2 brands: 3gp, 3gg, 3gs, 3ge and 3g2 followed by a version.
  for (std::string_view brand : {"3gp"sv, "3gg"sv, "3gs"sv, "3ge"sv, "3g2"sv}) {
    if (Has(bytes, length, 8, brand)) return 16;
  }
  return NoMatch;
}

TypeCode Matroska(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "\x1A\x45\xDF\xA3"sv) ? 19 : NoMatch;
}

TypeCode TransportStream(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, kPacketBytes) || bytes[0] != kSyncByte) return NoMatch;
  // A sync byte followed by three zero bytes is refused.
  if (bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) return NoMatch;
  // Every 188th byte within the given bytes must be a sync byte before the extra sectors are read
  // for confirmation.
  for (std::size_t at = kPacketBytes; at < length; at += kPacketBytes) {
    if (bytes[at] != kSyncByte) return NoMatch;
  }
  return TransportStreamConfirmed(context);
}

TypeCode BdavStream(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 8, "\x00\x00\xB0\x11\x00\x00\xC1\x00"sv)) {
    return NoMatch;
  }
  // Any nonzero byte among the first four counts as a timecode. Such bytes refuse the match only
  // while context.TimecodeFlag is set.
  const bool has_timecode = bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0;
  return has_timecode && context.TimecodeFlag ? NoMatch : 47;
}

TypeCode Mxf(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  static constexpr std::string_view kPartitionKey =
      "\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02\x04\x00"sv;
  return Usable(bytes, length, 16) && Has(bytes, length, 0, kPartitionKey) ? 48 : NoMatch;
}

TypeCode Id3v2(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // Ten bytes are required in all, because the size bytes at 6 to 9 are read.
  if (!Usable(bytes, length, 3) || !Has(bytes, length, 0, "ID3"sv) || length < 10) return NoMatch;
  // Neither version byte at 3 or 4 may be 0xFF, and the low five bits of the flag byte at 5 must
  // be clear.
  if (bytes[3] == 0xFF || bytes[4] == 0xFF || (bytes[5] & 0x1F) != 0) return NoMatch;
  // The tag size is four 7-bit groups.
  for (std::size_t i = 6; i < 10; ++i) {
    if (bytes[i] >= 0x80) return NoMatch;
  }
  return 12;
}

TypeCode Midi(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // The header length at 4 must be exactly 6, which puts the first track chunk at 8 + 6 = 14.
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "MThd"sv) && LoadBe32(bytes + 4) == 6 &&
                 Has(bytes, length, 14, "MTrk"sv)
             ? 13
             : NoMatch;
}

TypeCode MonkeysAudio(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 4) && Has(bytes, length, 0, "MAC "sv) ? 25 : NoMatch;
}

TypeCode Wave(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "RIFF"sv) &&
                 Has(bytes, length, 8, "WAVE"sv) && Has(bytes, length, 12, "fmt "sv)
             ? 21
             : NoMatch;
}

TypeCode QuickTime(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16)) return NoMatch;
  // Either a "moov" box at offset 0, or a file-type box whose major brand is "qt  ", is accepted.
  if (Has(bytes, length, 0, "moov"sv)) return 17;
  return Has(bytes, length, 4, "ftyp"sv) && Has(bytes, length, 8, "qt  "sv) ? 17 : NoMatch;
}

TypeCode MpegAudioLayer2(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 4) && Has(bytes, length, 0, "\xFF\xFD\xE4\x00"sv) ? 11 : NoMatch;
}

TypeCode Smaf(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 4) && Has(bytes, length, 0, "MMMD"sv) ? 14 : NoMatch;
}

TypeCode Gif(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 8) || !Has(bytes, length, 0, "GIF"sv)) return NoMatch;
  auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
  return digit(bytes[3]) && digit(bytes[4]) && bytes[5] >= 'a' && bytes[5] <= 'z' ? 31 : NoMatch;
}

TypeCode Bitmap(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // The 40-byte minimum covers every fixed offset read below, the highest being the 16-bit depth
  // at 28.
  if (!Usable(bytes, length, 40)) return NoMatch;
  if (!Has(bytes, length, 0, "BM"sv) && !Has(bytes, length, 0, "BA"sv)) return NoMatch;
  // Both 16-bit fields at 6 and 8 must be zero.
  if (LoadLe16(bytes + 6) != 0 || LoadLe16(bytes + 8) != 0) return NoMatch;
  // The info header's own size tells its version: the 12-byte core header of 16-bit fields,
  // or one of the 32-bit headers that grew from 40 to 124 bytes.
  const uint32_t header = LoadLe32(bytes + 14);
  uint16_t planes = 0;
  uint16_t depth = 0;
  // The 12-byte core header keeps 16-bit width and height, which puts planes and depth at 22 and
  // 24. The longer headers use 32-bit width and height, which moves them to 26 and 28.
  if (header == 12) {
    planes = LoadLe16(bytes + 22);
    depth = LoadLe16(bytes + 24);
  } else if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
             header == 124) {
    planes = LoadLe16(bytes + 26);
    depth = LoadLe16(bytes + 28);
  } else {
    return NoMatch;
  }
  const bool known_depth = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 ||
                           depth == 24 || depth == 32 ||
                           depth == 0;  // 0: the pixels are a JPEG or PNG stream
  if (planes != 1 || !known_depth) return NoMatch;
  // The pixels start after the headers.
  return LoadLe32(bytes + 10) >= 14 + header ? 29 : NoMatch;
}

TypeCode Jpeg(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 0, "\xFF\xD8\xFF"sv)) return NoMatch;
  // A JFIF or Exif segment names the format itself.
  if (Has(bytes, length, 3, "\xE0"sv) && Has(bytes, length, 6, "JFIF"sv)) return 10;
  if (Has(bytes, length, 3, "\xE1"sv) && Has(bytes, length, 6, "Exif"sv)) return 10;
  // Any other table, frame or application segment may follow the start of image; then the
  // segments in the bytes at hand must chain by their lengths up to the first scan.
  std::size_t at = 2;
  // The walk stops once fewer than 4 bytes remain, so running out of bytes before a scan still
  // counts as a match.
  while (at + 4 <= length) {
    if (bytes[at] != 0xFF) return NoMatch;
    const uint8_t marker = bytes[at + 1];
    // Stepping one byte lands on the second 0xFF, which is then read as the lead byte of the next
    // marker.
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    // Markers from 0xC0 to 0xFE are accepted, except start of image, end of image and the restart
    // markers 0xD0 to 0xD7.
    const bool segment = (marker >= 0xC0 && marker <= 0xFE && marker != 0xD8 && marker != 0xD9 &&
                          (marker < 0xD0 || marker > 0xD7));
    if (!segment) return NoMatch;
    const uint16_t segment_bytes = LoadBe16(bytes + at + 2);
    if (segment_bytes < 2) return NoMatch;
    // At the start of scan only its length field is checked, and the walk ends there.
    if (marker == 0xDA) break;
    // The segment length counts its own two bytes but not the marker. Example: a length of 16 at
    // offset 2 moves the walk to 20.
    at += 2 + segment_bytes;
  }
  return 10;
}

TypeCode Png(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // The signature, then the header chunk of 13 bytes.
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "\x89PNG\r\n\x1A\n"sv) &&
                 Has(bytes, length, 8, "\x00\x00\x00\x0DIHDR"sv)
             ? 30
             : NoMatch;
}

TypeCode Photoshop(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 40) && Has(bytes, length, 0, "8BPS"sv) ? 28 : NoMatch;
}

TypeCode Tiff(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 8)) return NoMatch;
  const bool big = Has(bytes, length, 0, "MM\x00\x2A"sv);
  if (!big && !Has(bytes, length, 0, "II\x2A\x00"sv)) return NoMatch;
  // The first directory lies after the 8-byte header; where it lies in the bytes at hand, it
  // must hold entries of known field types.
  const uint32_t ifd = big ? LoadBe32(bytes + 4) : LoadLe32(bytes + 4);
  if (ifd < 8) return NoMatch;
  // The directory is checked only when its 2-byte count and first 12-byte entry lie within the
  // bytes at hand. An offset past them is accepted unchecked.
  if (ifd <= length && length - ifd >= 2 + 12) {
    const uint16_t entries = big ? LoadBe16(bytes + ifd) : LoadLe16(bytes + ifd);
    // The first entry's type field sits after the 2-byte count and the 2-byte tag; only types 1 to
    // 18 pass.
    const uint16_t type = big ? LoadBe16(bytes + ifd + 4) : LoadLe16(bytes + ifd + 4);
    if (entries == 0 || type == 0 || type > 18) return NoMatch;
  }
  return 32;
}

TypeCode Icon(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 0, "\x00\x00\x01\x00"sv)) return NoMatch;
  // Directory: u16 count at 4, then 16-byte entries (byte 3 reserved, u32 size at 8, u32 offset
  // at 12) whose images follow the directory back to back.
  constexpr std::size_t kEntryBytes = 16;
  const std::size_t count = LoadLe16(bytes + 4);
  // Usable guarantees at least 16 bytes, so `length - 6` cannot wrap; the division then checks
  // that all `count` entries fit.
  if (count == 0 || (length - 6) / kEntryBytes < count) return NoMatch;
  // `position` is 64-bit, so adding up to 65535 image sizes of 32 bits each cannot wrap. Example:
  // with 2 entries, the first image must start at 6 + 32 = 38, and the second at 38 plus the first
  // size.
  uint64_t position = 6 + kEntryBytes * count;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + 6 + kEntryBytes * i;
    if (entry[3] != 0 || LoadLe32(entry + 12) != position) return NoMatch;
    position += LoadLe32(entry + 8);
  }
  return 46;
}

TypeCode CompoundFile(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 8) || !Has(bytes, length, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
    return NoMatch;
  }
  return CompoundSubtype(context, bytes, length);
}

TypeCode OpenXml(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 31)) return NoMatch;
  // Either the local header signature at 0 or the content-types name at 31 is enough to go on to
  // the subtype search.
  if (!Has(bytes, length, 0, "PK\x03\x04"sv) && !Has(bytes, length, 31, "[Content_Types].xml"sv)) {
    return NoMatch;
  }
  return OpenXmlSubtype(context);
}

TypeCode Pdf(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 5) && Has(bytes, length, 0, "%PDF-"sv) ? 8 : NoMatch;
}

TypeCode Gzip(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 0, "\x1F\x8B\x08"sv)) return NoMatch;
  // Flags without the reserved bits; extra flags: default, best or fastest compression; a
  // known system.
  const bool flags = (bytes[3] & 0xE0) == 0;
  // Only the values 0, 2 and 4 pass for the byte at 8, and the byte at 9 must be at most 13 or
  // 0xFF.
  const bool extra = bytes[8] == 0 || bytes[8] == 2 || bytes[8] == 4;
  const bool system = bytes[9] <= 13 || bytes[9] == 0xFF;
  return flags && extra && system ? 36 : NoMatch;
}

TypeCode SevenZip(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 2) && Has(bytes, length, 0, "7z\xBC\xAF\x27"sv) ? 34 : NoMatch;
}

TypeCode Zip(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 48) && Has(bytes, length, 0, "PK\x03\x04"sv) ? 35 : NoMatch;
}

TypeCode Rar(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 7) && Has(bytes, length, 0, "Rar!\x1A\x07\x00"sv) ? 37 : NoMatch;
}

TypeCode Cabinet(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 36) && Has(bytes, length, 0, "MSCF"sv) ? 33 : NoMatch;
}

TypeCode Executable(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 512) || !Has(bytes, length, 0, "MZ"sv)) return NoMatch;
  // u32 at 60: offset of the PE header, whose COFF characteristics lie 22 bytes in.
  const uint32_t pe = LoadLe32(bytes + 60);
  // Capping pe at 488 keeps both the 4-byte signature and the 16-bit field at pe + 22 within the
  // 512 bytes that Usable demanded: 488 + 24 = 512.
  if (pe > 488 || !Has(bytes, length, pe, "PE\x00\x00"sv)) return NoMatch;
  const uint16_t characteristics = LoadLe16(bytes + pe + 22);
  if (!(characteristics & 0x0002)) return NoMatch;  // not executable
  // Flag 0x1000 is tested before 0x2000, so a file with both flags answers 43.
  if (characteristics & 0x1000) return 43;          // system file: a driver
  if (characteristics & 0x2000) return 42;          // a DLL
  return 41;
}

TypeCode DiskImageBackup(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 2) && Has(bytes, length, 0, "\xFE\xEF\x00\x00"sv) ? 9 : NoMatch;
}

TypeCode Sqlite(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "SQLite format 3\x00"sv) ? 39 : NoMatch;
}

TypeCode OutlookExpress(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // The first four bytes are compared as one little-endian 32-bit value.
  return Usable(bytes, length, 16) && LoadLe32(bytes) == 0xFE12ADCF ? 40 : NoMatch;
}

TypeCode OutlookPersonalFolders(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "!BDN"sv) &&
                 Has(bytes, length, 8, "SM"sv)
             ? 38
             : NoMatch;
}

TypeCode FlashAuthoring(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  // Only the first four bytes are compared, and they are the same four that begin CompoundFile's
  // signature.
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "\xD0\xCF\x11\xE0"sv) ? 44 : NoMatch;
}

TypeCode TrueType(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16)) return NoMatch;
  if (!Has(bytes, length, 0, "\x00\x01\x00\x00"sv) && !Has(bytes, length, 0, "OTTO"sv) &&
      !Has(bytes, length, 0, "true"sv)) {
    return NoMatch;
  }
  // Table directory: big-endian table count at 4, the binary-search fields derived from it at
  // 6, 8 and 10, then 16-byte records (tag, checksum, offset, length).
  const std::size_t tables = LoadBe16(bytes + 4);
  if (tables == 0 || tables > 255) return NoMatch;
  unsigned selector = 0;
  while ((2u << selector) <= tables) ++selector;
  const unsigned search_range = 16u << selector;
  if (LoadBe16(bytes + 6) != search_range || LoadBe16(bytes + 8) != selector ||
      LoadBe16(bytes + 10) != 16 * tables - search_range) {
    return NoMatch;
  }
  const std::size_t records_end = 12 + 16 * tables;
  // Every 16-byte record must lie within the bytes at hand before any of them is read.
  if (records_end > length) return NoMatch;
  for (std::size_t i = 0; i < tables; ++i) {
    const uint8_t* record = bytes + 12 + 16 * i;
    const bool tag =
        std::all_of(record, record + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
    const uint64_t offset = LoadBe32(record + 8);
    // Offset plus length is summed in 64 bits so it cannot wrap. Each table must start after the
    // directory and end within kFontLimit.
    const uint64_t end = offset + LoadBe32(record + 12);
    if (!tag || offset < records_end || end > kFontLimit) return NoMatch;
  }
  return 45;
}

// The codes tested here are the ones Mp4 and ThreeGpp (18, 16), TrueType (45) and Zip (35) return.
// Any other code, or fewer than 32 bytes, gives an empty view.
std::string_view CarvedExtension(TypeCode code, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 32)) return {};
  if (code == 18 || code == 16) {
    // The major brand names the kind of file. HEIF, AVIF and CR3 brands never get here: their
    // own rows claim them.
    struct Brand {
      std::string_view brand;
      std::string_view extension;
    };
    static constexpr Brand kBrands[] = {{"M4A "sv, "m4a"sv}, {"M4B "sv, "m4b"sv},
                                        {"M4P "sv, "m4p"sv}, {"M4V"sv, "m4v"sv},
                                        {"f4v "sv, "f4v"sv}, {"3g2"sv, "3g2"sv}};
    for (const Brand& b : kBrands) {
      if (Has(bytes, length, 8, b.brand)) return b.extension;
    }
    return {};
  }
  if (code == 45 && Has(bytes, length, 0, "OTTO"sv)) return "otf"sv;
  if (code == 35) {
    // OpenDocument and EPUB containers begin with a stored member "mimetype" naming the kind.
    if (!Has(bytes, length, 30, "mimetype"sv) || LoadLe16(bytes + 26) != 8 ||
        LoadLe16(bytes + 8) != 0) {
      return {};
    }
    // The member's data follows the 30-byte header, the 8 name bytes and the extra field whose
    // length is at 28.
    const std::size_t at = 38 + std::size_t{LoadLe16(bytes + 28)};
    // The member's size is taken from the 32-bit field at 18 and capped at 80 bytes.
    const std::size_t size = std::min<std::size_t>(LoadLe32(bytes + 18), 80);
    if (at > length || length - at < size) return {};
    const std::string_view type(reinterpret_cast<const char*>(bytes + at), size);
    if (type == "application/epub+zip"sv) return "epub"sv;
    static constexpr std::string_view kOpenDocument = "application/vnd.oasis.opendocument."sv;
    if (!type.starts_with(kOpenDocument)) return {};
    struct Kind {
      std::string_view kind;
      std::string_view extension;
    };
    static constexpr Kind kKinds[] = {{"text"sv, "odt"sv},
                                      {"spreadsheet"sv, "ods"sv},
                                      {"presentation"sv, "odp"sv},
                                      {"graphics"sv, "odg"sv},
                                      {"formula"sv, "odf"sv},
                                      {"chart"sv, "odc"sv},
                                      {"text-master"sv, "odm"sv},
                                      {"text-template"sv, "ott"sv},
                                      {"spreadsheet-template"sv, "ots"sv},
                                      {"presentation-template"sv, "otp"sv},
                                      {"graphics-template"sv, "otg"sv},
                                      {"database"sv, "odb"sv}};
    // The text after the OpenDocument prefix must equal a kind exactly, so for example
    // "text-master" never matches "text".
    const std::string_view kind = type.substr(kOpenDocument.size());
    for (const Kind& k : kKinds) {
      if (kind == k.kind) return k.extension;
    }
  }
  return {};
}

}  // namespace keldrin::matchers
