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
  if (at > length || length - at < sig.size()) return false;
  return std::memcmp(bytes + at, sig.data(), sig.size()) == 0;
}

bool Usable(const uint8_t* bytes, std::size_t length, std::size_t minimum) {
  return bytes != nullptr && length >= minimum;
}

// Position of the first `sig` wholly inside [from, end) of `bytes`, or `end`.
std::size_t Find(const uint8_t* bytes, std::size_t from, std::size_t end, std::string_view sig) {
  if (end < sig.size()) return end;
  for (std::size_t p = from; p <= end - sig.size(); ++p) {
    if (bytes[p] == static_cast<uint8_t>(sig[0]) &&
        std::memcmp(bytes + p, sig.data(), sig.size()) == 0) {
      return p;
    }
  }
  return end;
}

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
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    const uint16_t c = LoadLe16(entry + 2 * i);
    if (c >= 0x80) return false;
    uint8_t b = static_cast<uint8_t>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    if (b != static_cast<uint8_t>(lower_name[i])) return false;
  }
  return true;
}

TypeCode CompoundSubtype(DetectorContext& context, const uint8_t* header, std::size_t length) {
  const uint32_t unit = context.unit;
  if (unit == 0 || unit > kScratchBytes) return kOtherCompound;
  uint8_t* sector = context.ProbeBuffer(unit).data();
  uint64_t next = 0;
  if (__builtin_add_overflow(context.current_sector, 1, &next) ||
      !context.ReadSectors(next, 1, sector)) {
    return kOtherCompound;
  }
  // A Word stream begins with its FIB identifier, a workbook with a BIFF8 BOF record.
  if (unit >= 2 && LoadLe16(sector) == 0xA5EC) return kWordCompound;
  if (unit >= 6 && LoadLe16(sector) == 0x0809 && LoadLe16(sector + 2) == 0x0010 &&
      LoadLe16(sector + 4) == 0x0600) {
    return kExcelCompound;
  }
  // A header handed in too short to name its directory is read as a failed directory read.
  if (length < kFirstDirectorySectorAt || length - kFirstDirectorySectorAt < 4) {
    return kOtherCompound;
  }
  uint64_t directory = 0;
  if (__builtin_add_overflow(next, LoadLe32(header + kFirstDirectorySectorAt), &directory) ||
      !context.ReadSectors(directory, 1, sector)) {
    return kOtherCompound;
  }
  if (unit >= kClassIdAt + 16) {
    const uint8_t* id = sector + kClassIdAt;
    if (std::memcmp(id, kWordClass, 16) == 0) return kWordCompound;
    if (std::memcmp(id, kExcelClass, 16) == 0 || std::memcmp(id, kExcel5Class, 16) == 0) {
      return kExcelCompound;
    }
    if (std::memcmp(id, kPowerPointClass, 16) == 0) return kPowerPointCompound;
  }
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
constexpr std::size_t kCarriedBytes = 4;
constexpr std::size_t kLocalNameAt = 30;
constexpr std::size_t kCentralNameAt = 46;
constexpr std::size_t kCentralMinimum = 48;

// The part name prefixes that tell the three applications apart, in the order they are tried.
TypeCode OpenXmlPartKind(const uint8_t* window, std::size_t end, std::size_t name) {
  static constexpr std::pair<std::string_view, TypeCode> kPrefixes[] = {
      {"word", kWordOpenXml}, {"ppt", kPowerPointOpenXml}, {"xl", kExcelOpenXml}};
  for (const auto& [prefix, code] : kPrefixes) {
    if (name < end && end - name > prefix.size() && EqualsIgnoringCase(window + name, prefix)) {
      return code;
    }
  }
  return NoMatch;
}

// One window: local and central headers in file order, one of each kind in turn.
TypeCode OpenXmlWindowKind(const uint8_t* window, std::size_t size) {
  const std::size_t end_of_directory = Find(window, 0, size, "PK\x05\x06"sv);
  const std::size_t limit = end_of_directory;
  std::size_t local = 0;
  std::size_t central = 0;
  bool local_left = true;
  bool central_left = true;
  while (local_left || central_left) {
    if (local_left) {
      local = Find(window, local, limit, "PK\x03\x04"sv);
      if (local >= limit) {
        local_left = false;
      } else {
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

TypeCode OpenXmlSubtype(DetectorContext& context) {
  const uint32_t unit = context.unit;
  if (unit == 0 || unit > kScratchBytes) return NoMatch;
  const std::size_t read_bytes = static_cast<std::size_t>(unit) * kSectorsPerWindow;
  uint8_t* window = context.ProbeBuffer(kCarriedBytes + read_bytes).data();
  std::memset(window, 0, kCarriedBytes);
  uint64_t first = context.current_sector;
  for (int w = 0; w < kOpenXmlWindows; ++w) {
    if (w > 0) std::memmove(window, window + read_bytes, kCarriedBytes);
    if (!context.ReadSectors(first, kSectorsPerWindow, window + kCarriedBytes)) return NoMatch;
    const TypeCode kind = OpenXmlWindowKind(window, kCarriedBytes + read_bytes);
    if (kind != NoMatch) return kind;
    if (__builtin_add_overflow(first, kSectorsPerWindow, &first)) return NoMatch;
  }
  return NoMatch;
}

// ---- MPEG transport stream ------------------------------------------------------------------

constexpr std::size_t kPacketBytes = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr std::size_t kConfirmBytes = 4096;
constexpr std::size_t kConfirmPackets = 22;

TypeCode TransportStreamConfirmed(DetectorContext& context) {
  const uint32_t unit = context.unit;
  if (unit == 0 || unit > kScratchBytes) return NoMatch;
  // Whole sectors that cover 4096 bytes, also for sector sizes that do not divide it.
  const uint64_t sectors = (kConfirmBytes + unit - 1) / unit;
  uint8_t* buffer = context.ProbeBuffer(sectors * unit).data();
  if (!context.ReadSectors(context.current_sector, sectors, buffer)) return NoMatch;
  for (std::size_t k = 0; k < kConfirmPackets; ++k) {
    if (buffer[k * kPacketBytes] != kSyncByte) return NoMatch;
  }
  if (context.StreamFlag) {
    // A stream that already ran through the sector before is not a new one. Sector 0 has
    // nothing before it.
    if (context.current_sector > 0) {
      if (!context.ReadSectors(context.current_sector - 1, 1, buffer)) return NoMatch;
      for (std::size_t j = 1; j <= unit / kPacketBytes; ++j) {
        if (buffer[unit - kPacketBytes * j] == kSyncByte) return NoMatch;
      }
    }
    for (const StreamRange& r : context.CarvedStreamRanges) {
      if (r.first <= context.candidate_start && context.candidate_start <= r.last) return NoMatch;
    }
  }
  return 20;
}

}  // namespace

TypeCode MpegStream(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16)) return NoMatch;
  const std::size_t window = std::min<std::size_t>(length, 32);
  if (Has(bytes, length, 0, "\x00\x00\x01\xBA"sv)) {
    return Find(bytes, 1, window, "\x00\x00\x01\xBB"sv) < window ? 15 : NoMatch;
  }
  if (Has(bytes, length, 0, "\x00\x00\x01\xB3"sv)) {
    return Find(bytes, 1, window, "\x00\x00\x01\xB8"sv) < window ? 15 : NoMatch;
  }
  return NoMatch;
}

TypeCode Mp4(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 32) || !Has(bytes, length, 4, "ftyp"sv)) return NoMatch;
  return Has(bytes, length, 8, "iso"sv) || Has(bytes, length, 8, "mp42"sv) ? 18 : NoMatch;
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
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "FLV\x01"sv) &&
                 Has(bytes, length, 5, "\x00\x00\x00\x09"sv)
             ? 27
             : NoMatch;
}

TypeCode ThreeGpp(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 32) && Has(bytes, length, 4, "ftyp"sv) &&
                 Has(bytes, length, 8, "3gp"sv)
             ? 16
             : NoMatch;
}

TypeCode Matroska(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "\x1A\x45\xDF\xA3"sv) ? 19 : NoMatch;
}

TypeCode TransportStream(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, kPacketBytes) || bytes[0] != kSyncByte) return NoMatch;
  if (bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) return NoMatch;
  for (std::size_t at = kPacketBytes; at < length; at += kPacketBytes) {
    if (bytes[at] != kSyncByte) return NoMatch;
  }
  return TransportStreamConfirmed(context);
}

TypeCode BdavStream(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 8, "\x00\x00\xB0\x11\x00\x00\xC1\x00"sv)) {
    return NoMatch;
  }
  const bool has_timecode = bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0;
  return has_timecode && context.TimecodeFlag ? NoMatch : 47;
}

TypeCode Mxf(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  static constexpr std::string_view kPartitionKey =
      "\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02\x04\x00"sv;
  return Usable(bytes, length, 16) && Has(bytes, length, 0, kPartitionKey) ? 48 : NoMatch;
}

TypeCode Id3v2(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 3) || !Has(bytes, length, 0, "ID3"sv) || length < 10) return NoMatch;
  if (bytes[3] == 0xFF || bytes[4] == 0xFF || (bytes[5] & 0x1F) != 0) return NoMatch;
  // The tag size is four 7-bit groups.
  for (std::size_t i = 6; i < 10; ++i) {
    if (bytes[i] >= 0x80) return NoMatch;
  }
  return 12;
}

TypeCode Midi(DetectorContext&, const uint8_t* bytes, std::size_t length) {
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
  if (!Usable(bytes, length, 40)) return NoMatch;
  if (!Has(bytes, length, 0, "BM"sv) && !Has(bytes, length, 0, "BA"sv)) return NoMatch;
  // Reserved fields, then a BITMAPINFOHEADER.
  return LoadLe16(bytes + 6) == 0 && LoadLe16(bytes + 8) == 0 && LoadLe32(bytes + 14) == 40
             ? 29
             : NoMatch;
}

TypeCode Jpeg(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16)) return NoMatch;
  if (Has(bytes, length, 0, "\xFF\xD8\xFF\xE0"sv) && Has(bytes, length, 6, "JFIF"sv)) return 10;
  if (Has(bytes, length, 0, "\xFF\xD8\xFF\xE1"sv) && Has(bytes, length, 6, "Exif"sv)) return 10;
  return NoMatch;
}

TypeCode Png(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 8) && Has(bytes, length, 0, "\x89PNG\r\n\x1A\n"sv) ? 30 : NoMatch;
}

TypeCode Photoshop(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 40) && Has(bytes, length, 0, "8BPS"sv) ? 28 : NoMatch;
}

TypeCode Tiff(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 4) &&
                 (Has(bytes, length, 0, "MM\x00\x2A"sv) || Has(bytes, length, 0, "II\x2A\x00"sv))
             ? 32
             : NoMatch;
}

TypeCode Icon(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 0, "\x00\x00\x01\x00"sv)) return NoMatch;
  // Directory: u16 count at 4, then 16-byte entries (byte 3 reserved, u32 size at 8, u32 offset
  // at 12) whose images follow the directory back to back.
  constexpr std::size_t kEntryBytes = 16;
  const std::size_t count = LoadLe16(bytes + 4);
  if (count == 0 || (length - 6) / kEntryBytes < count) return NoMatch;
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
  // Flags: none or a stored name; extra flags: best or fastest compression; a known system.
  const bool flags = bytes[3] == 0 || bytes[3] == 8;
  const bool extra = bytes[8] == 2 || bytes[8] == 4;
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
  if (pe > 488 || !Has(bytes, length, pe, "PE\x00\x00"sv)) return NoMatch;
  const uint16_t characteristics = LoadLe16(bytes + pe + 22);
  if (!(characteristics & 0x0002)) return NoMatch;  // not executable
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
  return Usable(bytes, length, 16) && LoadLe32(bytes) == 0xFE12ADCF ? 40 : NoMatch;
}

TypeCode OutlookPersonalFolders(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "!BDN"sv) &&
                 Has(bytes, length, 8, "SM"sv)
             ? 38
             : NoMatch;
}

TypeCode FlashAuthoring(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  return Usable(bytes, length, 16) && Has(bytes, length, 0, "\xD0\xCF\x11\xE0"sv) ? 44 : NoMatch;
}

TypeCode TrueType(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (!Usable(bytes, length, 16) || !Has(bytes, length, 0, "\x00\x01\x00\x00"sv)) return NoMatch;
  // Offset table: big-endian table count at 4, search fields at 6, 8, 10, then 16-byte records.
  const std::size_t tables = LoadBe16(bytes + 4);
  if (tables == 0 || LoadBe16(bytes + 6) == 0 || LoadBe16(bytes + 8) == 0 ||
      LoadBe16(bytes + 10) == 0) {
    return NoMatch;
  }
  const std::size_t after_records = 12 + 16 * tables;
  if (length - 16 < 16 * tables) return NoMatch;
  return Has(bytes, length, after_records, "\x00\x01\x00\x00"sv) ? 45 : NoMatch;
}

}  // namespace keldrin::matchers
