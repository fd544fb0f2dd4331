#include "fat/dir_entry.h"

#include <string_view>

#include "base/byte_order.h"

namespace keldrin {
namespace {

// FAT directory entry, little-endian.
//  off  size  field
//  0x00   8   name (0xE5 first byte: deleted; 0: end of directory)
//  0x08   3   extension
//  0x0B   1   attribute (0x0F long-name part)
//  0x0D   1   creation hundredths; long-name entries: checksum of their short entry
//  0x0E   2   creation time      0x10  2  creation date      0x12  2  last-access date
//  0x14   2   first cluster, high 16 bits
//  0x16   2   last-write time    0x18  2  last-write date
//  0x1A   2   first cluster, low 16 bits
//  0x1C   4   size
constexpr std::size_t kAttributeAt = 0x0B;
constexpr std::size_t kHundredthsAt = 0x0D;
constexpr std::size_t kChecksumAt = 0x0D;
constexpr std::size_t kCreateTimeAt = 0x0E;
constexpr std::size_t kCreateDateAt = 0x10;
constexpr std::size_t kAccessDateAt = 0x12;
constexpr std::size_t kClusterHighAt = 0x14;
constexpr std::size_t kWriteTimeAt = 0x16;
constexpr std::size_t kWriteDateAt = 0x18;
constexpr std::size_t kClusterLowAt = 0x1A;
constexpr std::size_t kSizeAt = 0x1C;

constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kLongName = 0x0F;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kArchive = 0x20;
constexpr uint8_t kDeleted = 0xE5;

// Plausible dates: 1990-01-01 00:00:00 to 2050-01-01 00:00:00, both included.
constexpr uint64_t kEarliestTime = 0x01B41E2A18D64000ULL;
constexpr uint64_t kLatestTime = 0x01F7630BE39D8000ULL;

// Long-name chains longer than this are not followed further.
constexpr int kMaxLongNameParts = 18;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysSince1601(int year, int month, int day) {
  // Count from March so that the leap day ends the counted year.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era_year = y - 1600;  // 1600 starts a 400-year cycle
  const int64_t m = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * m + 2) / 5 + day - 1;
  const int64_t days_from_1600_03_01 =
      era_year * 365 + era_year / 4 - era_year / 100 + era_year / 400 + day_of_year;
  // 1600-03-01 lies 306 days before 1601-01-01.
  return days_from_1600_03_01 - 306;
}

// The three times of the entry at the start of e; all 0 when e is shorter than an entry.
DirEntryTimes TimesAt(std::span<const uint8_t> e) {
  if (!Fits(e, 0, kDirEntryBytes)) return {0, 0, 0};
  return {FatDateTimeToFiletime(LoadLe<uint16_t>(e, kCreateDateAt),
                                LoadLe<uint16_t>(e, kCreateTimeAt), e[kHundredthsAt]),
          FatDateTimeToFiletime(LoadLe<uint16_t>(e, kAccessDateAt), 0, 0),
          FatDateTimeToFiletime(LoadLe<uint16_t>(e, kWriteDateAt),
                                LoadLe<uint16_t>(e, kWriteTimeAt), 0)};
}

bool InPlausibleRange(uint64_t filetime) {
  return filetime >= kEarliestTime && filetime <= kLatestTime;
}

bool IsForbiddenShortNameByte(uint8_t b) {
  if (b >= 0x80) return false;
  if (b < 0x20) return true;
  if (b >= 'a' && b <= 'z') return true;
  return std::string_view("\\:*?\"<>|.").find(static_cast<char>(b)) != std::string_view::npos;
}

// A "." entry followed by a ".." entry at the start of two, both empty folders with equal times.
bool IsDotPair(std::span<const uint8_t> two) {
  if (!Fits(two, 0, 2 * kDirEntryBytes)) return false;
  const auto p = two.first(kDirEntryBytes);
  const auto q = two.subspan(kDirEntryBytes, kDirEntryBytes);
  if (p[0] != '.' || !(p[kAttributeAt] & kDirectory) || LoadLe<uint32_t>(p, kSizeAt) != 0) {
    return false;
  }
  if (q[0] != '.' || q[1] != '.' || !(q[kAttributeAt] & kDirectory) ||
      LoadLe<uint32_t>(q, kSizeAt) != 0) {
    return false;
  }
  const DirEntryTimes a = TimesAt(p);
  const DirEntryTimes b = TimesAt(q);
  return a.created == b.created && a.accessed == b.accessed && a.modified == b.modified;
}

// The extra checks a short entry gets inside the directory-sector test.
bool IsPlausibleShortEntry(std::span<const uint8_t> entry) {
  if (!Fits(entry, 0, kDirEntryBytes)) return false;
  const auto p = entry.first(kDirEntryBytes);
  const uint8_t attribute = p[kAttributeAt];
  const uint64_t created = FatDateTimeToFiletime(
      LoadLe<uint16_t>(p, kCreateDateAt), LoadLe<uint16_t>(p, kCreateTimeAt), p[kHundredthsAt]);
  if (attribute != kVolumeLabel && created == 0) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    if (p[i] < 0x20 || p[i] == '.') return false;
  }
  // Names are padded with spaces at the end only.
  for (std::size_t i = 0; i + 1 < 8; ++i) {
    if (p[i] == ' ' && p[i + 1] != ' ') return false;
  }
  for (std::size_t i = 8; i + 1 < 11; ++i) {
    if (p[i] == ' ' && p[i + 1] != ' ') return false;
  }
  // A double-byte character's trail byte is never plain ASCII.
  for (std::size_t i = p[0] == kDeleted ? 1 : 0; i + 1 <= 9; ++i) {
    if (p[i] >= 0x80 && p[i + 1] < 0x80) return false;
  }
  return true;
}

// The long-name entry at index `first` begins a chain; the entries after it must carry the
// same checksum up to a short entry that the checksum belongs to.
bool IsPlausibleLongNameChain(std::span<const uint8_t> sector, std::size_t first) {
  const std::size_t entries = sector.size() / kDirEntryBytes;
  const uint8_t checksum = sector[first * kDirEntryBytes + kChecksumAt];
  int parts = 0;
  for (std::size_t i = first + 1; i < entries && parts < kMaxLongNameParts; ++i) {
    const auto rest = sector.subspan(i * kDirEntryBytes);
    if (!IsValidDirEntry(rest)) return false;  // also: a whole entry is left
    if (rest[kAttributeAt] == kLongName) {
      if (rest[kChecksumAt] != checksum) return false;
      ++parts;
      continue;
    }
    return rest[0] == kDeleted || ShortNameChecksum(rest.data()) == checksum;
  }
  return true;
}

}  // namespace

uint64_t FatDateTimeToFiletime(uint16_t date, uint16_t time, uint8_t hundredths) {
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 0x0F;
  const int day = date & 0x1F;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 0x3F;
  int second = 2 * (time & 0x1F);
  int h = hundredths;
  if (h > 100) {
    second += h / 100;
    h %= 100;
  }
  const int milliseconds = (h / 10) * 10;
  // Values no calendar has convert to 0, as a failed conversion leaves it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return 0;
  }
  const int64_t seconds =
      DaysSince1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(seconds * 1000 + milliseconds) * 10000;
}

DirEntryTimes EntryTimes(std::span<const uint8_t> entry) { return TimesAt(entry); }

uint8_t ShortNameChecksum(const uint8_t name11[11]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  }
  return sum;
}

bool IsValidDirEntry(std::span<const uint8_t> from_entry) {
  if (!Fits(from_entry, 0, kDirEntryBytes)) return false;
  const auto p = from_entry.first(kDirEntryBytes);
  const uint8_t attribute = p[kAttributeAt];
  const uint8_t first = p[0];
  const uint32_t size = LoadLe<uint32_t>(p, kSizeAt);
  const bool directory = (attribute & kDirectory) != 0;
  const bool has_cluster =
      LoadLe<uint16_t>(p, kClusterHighAt) != 0 || LoadLe<uint16_t>(p, kClusterLowAt) != 0;

  if (IsDotPair(from_entry)) return true;
  if (size == 0 && !directory && has_cluster) return false;
  if (attribute == kVolumeLabel && (size != 0 || has_cluster)) return false;
  // The label bit belongs to labels and long-name parts alone.
  if (attribute != kLongName && attribute != kVolumeLabel && (attribute & kVolumeLabel)) {
    return false;
  }
  if (directory && (attribute & kReadOnly)) return false;
  if (attribute & 0xC0) return false;
  if (attribute == kLongName) {
    // Sequence numbers run to 20 parts at most (255 characters); 0x40 marks the last one.
    if (first != kDeleted && (first & ~0x40 & 0xFF) > 18) return false;
  } else if (first != kDeleted && !directory) {
    const DirEntryTimes t = TimesAt(p);
    if (!InPlausibleRange(t.created) || !InPlausibleRange(t.accessed) ||
        !InPlausibleRange(t.modified)) {
      return false;
    }
    if (attribute != kVolumeLabel) {
      for (std::size_t i = 0; i < 11; ++i) {
        if (IsForbiddenShortNameByte(p[i])) return false;
      }
    }
  }
  if (first != kDeleted && directory && size != 0) return false;
  if (attribute == kLongName && LoadLe<uint16_t>(p, kClusterLowAt) != 0) return false;
  return attribute == kVolumeLabel || attribute == kLongName ||
         (attribute & (kDirectory | kArchive));
}

bool IsFolderStartSector(std::span<const uint8_t> sector) { return IsDotPair(sector); }

bool IsDirectorySector(std::span<const uint8_t> sector) {
  if (sector.size() < kDirEntryBytes) return false;
  const std::size_t entries = sector.size() / kDirEntryBytes;
  bool in_chain = false;
  uint8_t chain_checksum = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto rest = sector.subspan(i * kDirEntryBytes);
    if (rest[0] == 0) {
      if (i == 0) return false;
      for (uint8_t b : rest) {
        if (b != 0) return false;
      }
      return true;
    }
    if (!IsValidDirEntry(rest)) return false;  // also: a whole entry is left
    // Random or wiped data often repeats every 16 bytes; real entries do not.
    bool repeats = true;
    for (std::size_t k = 1; k <= 14 && repeats; ++k) repeats = rest[k] == rest[k + 16];
    if (repeats) return false;
    if (rest[kAttributeAt] == kLongName) {
      const bool continues = in_chain && rest[kChecksumAt] == chain_checksum;
      if (!continues && !IsPlausibleLongNameChain(sector, i)) return false;
      in_chain = true;
      chain_checksum = rest[kChecksumAt];
    } else {
      in_chain = false;
      if (!IsPlausibleShortEntry(rest)) return false;
    }
  }
  return true;
}

}  // namespace keldrin
