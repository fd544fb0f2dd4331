/*
 * Reads and checks exFAT on-disk structures. CheckBootSector validates one boot sector's geometry.
 * CheckCopy adds the region checksum, and ParseBootRegion tries the main copy and then a backup at
 * each possible sector size. ParseFileSet checks a File entry, its Stream Extension and its File
 * Name entries, then turns them into a FileSet with FILETIME timestamps and a UTF-8 name.
 * UpcaseTable and NameHash recompute the stored name hash. LooksLikeDirectorySector is a cheap
 * per-sector test for entry sets.
 */
#include "exfat/exfat_format.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "platform/platform.h"

namespace keldrin::exfat {
namespace {

// Boot sector fields.
constexpr std::size_t kBootName = 3;
// Bytes 11 through 63 must all be zero in an exFAT boot sector.
constexpr std::size_t kMustBeZeroFirst = 11;
constexpr std::size_t kMustBeZeroEnd = 64;
constexpr std::size_t kVolumeLength = 72;
constexpr std::size_t kFatOffset = 80;
constexpr std::size_t kFatLength = 84;
constexpr std::size_t kHeapOffset = 88;
constexpr std::size_t kClusterCount = 92;
constexpr std::size_t kRootCluster = 96;
constexpr std::size_t kSerial = 100;
constexpr std::size_t kVolumeFlags = 106;
constexpr std::size_t kBytesPerSectorShift = 108;
constexpr std::size_t kSectorsPerClusterShift = 109;
constexpr std::size_t kNumberOfFats = 110;
constexpr std::size_t kPercentInUse = 112;
constexpr std::size_t kSignature = 510;
// Clusters are at most 32 MiB.
constexpr uint32_t kMaxClusterShift = 25;

// File entry fields.
constexpr std::size_t kSecondaryCount = 1;
constexpr std::size_t kSetChecksum = 2;
constexpr std::size_t kAttributes = 4;
constexpr std::size_t kCreateStamp = 8;
constexpr std::size_t kModifyStamp = 12;
constexpr std::size_t kAccessStamp = 16;
constexpr std::size_t kCreate10ms = 20;
constexpr std::size_t kModify10ms = 21;
constexpr std::size_t kCreateOffset = 22;
constexpr std::size_t kModifyOffset = 23;
constexpr std::size_t kAccessOffset = 24;
// Bits 3 (volume label) and 6-15 are never set on a file or folder.
constexpr uint16_t kReservedAttributes = 0xFFC8;
// Stream Extension fields.
constexpr std::size_t kStreamFlags = 1;
constexpr std::size_t kNameLength = 3;
constexpr std::size_t kNameHash = 4;
constexpr std::size_t kValidLength = 8;
constexpr std::size_t kFirstClusterAt = 20;
constexpr std::size_t kDataLength = 24;
constexpr std::size_t kNameCharsPerEntry = 15;
constexpr std::size_t kMaxNameLength = 255;

// Sixty seconds of 100-nanosecond FILETIME ticks.
constexpr uint64_t kFiletimeTicksPerMinute = 600000000ull;

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysSince1601(int64_t year, int64_t month, int64_t day) {
  // Counts years from March so that leap days fall at the end. For 1601-01-01, year becomes 1600,
  // era 4, yoe 0 and doy 306, so doe is 306 and 4 * 146097 + 306 - 584694 gives 0.
  year -= month <= 2;
  const int64_t era = year / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // era * 146097 + doe counts from 0000-03-01; 1601-01-01 is day 584694 of that count.
  return era * 146097 + doe - 584694;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12; the caller checks it before calling.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

const char* BootStatusText(BootStatus status) {
  switch (status) {
    case BootStatus::kMain:
      return "main boot region";
    case BootStatus::kBackup:
      return "backup boot region (main one damaged)";
    case BootStatus::kTooShort:
      return "boot region truncated";
    case BootStatus::kNotExfat:
      return "not an exFAT boot sector";
    case BootStatus::kBadGeometry:
      return "boot sector fields describe no volume";
    case BootStatus::kBadChecksum:
      return "boot region checksum mismatch";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

const char* SetStatusText(SetStatus status) {
  switch (status) {
    case SetStatus::kOk:
      return "ok";
    case SetStatus::kNotFileEntry:
      return "not a File entry";
    case SetStatus::kSecondaryCount:
      return "impossible secondary count";
    case SetStatus::kPastBuffer:
      return "entry set runs past its directory data";
    case SetStatus::kNoStream:
      return "no Stream Extension entry";
    case SetStatus::kNameEntries:
      return "too few File Name entries";
    case SetStatus::kNameLength:
      return "impossible name length";
    case SetStatus::kMixedInUse:
      return "entries of the set disagree on being in use";
    case SetStatus::kChecksum:
      return "set checksum mismatch";
  }
  return "?";
}

BootStatus CheckBootSector(std::span<const uint8_t> sector, Volume* out) {
  if (sector.size() < 512) return BootStatus::kTooShort;
  // The name "EXFAT   " must sit at byte 3 and 0xAA55 at byte 510.
  if (!BytesEqual(sector, kBootName, "EXFAT   ") ||
      LoadLe<uint16_t>(sector, kSignature) != 0xAA55) {
    return BootStatus::kNotExfat;
  }
  for (std::size_t i = kMustBeZeroFirst; i < kMustBeZeroEnd; ++i) {
    if (sector[i] != 0) return BootStatus::kNotExfat;
  }
  Volume v;
  const uint32_t bps_shift = sector[kBytesPerSectorShift];
  const uint32_t spc_shift = sector[kSectorsPerClusterShift];
  // Sectors of 512 to 4096 bytes. The cluster may be at most 2^25 bytes, so a 4096-byte sector
  // (shift 12) allows spc_shift up to 13.
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > kMaxClusterShift - bps_shift) {
    return BootStatus::kBadGeometry;
  }
  v.bytes_per_sector = 1u << bps_shift;
  v.sectors_per_cluster = 1u << spc_shift;
  v.volume_length = LoadLe<uint64_t>(sector, kVolumeLength);
  v.fat_offset = LoadLe<uint32_t>(sector, kFatOffset);
  v.fat_length = LoadLe<uint32_t>(sector, kFatLength);
  v.number_of_fats = sector[kNumberOfFats];
  v.cluster_heap_offset = LoadLe<uint32_t>(sector, kHeapOffset);
  v.cluster_count = LoadLe<uint32_t>(sector, kClusterCount);
  v.root_cluster = LoadLe<uint32_t>(sector, kRootCluster);
  v.serial = LoadLe<uint32_t>(sector, kSerial);
  v.volume_flags = LoadLe<uint16_t>(sector, kVolumeFlags);
  // Worked in 64 bits so that the 32-bit fields cannot wrap when added or multiplied.
  const uint64_t fats_end = uint64_t{v.fat_offset} + uint64_t{v.fat_length} * v.number_of_fats;
  const uint64_t heap_sectors = uint64_t{v.cluster_count} * v.sectors_per_cluster;
  // The FATs must start after the main and backup boot regions, and the heap must start after the
  // FATs and fit in the volume. The FAT must hold 4 bytes for every cluster plus two more: 1000
  // clusters need 4008 bytes, or 8 sectors of 512. The root cluster must lie in the heap.
  if (v.number_of_fats < 1 || v.number_of_fats > 2 || v.fat_offset < 2 * kBootRegionSectors ||
      v.fat_length == 0 || v.cluster_count == 0 || v.cluster_count > kMaxClusterCount ||
      v.cluster_heap_offset < fats_end || v.volume_length < v.cluster_heap_offset ||
      heap_sectors > v.volume_length - v.cluster_heap_offset ||
      uint64_t{v.fat_length} * v.bytes_per_sector < (uint64_t{v.cluster_count} + 2) * 4 ||
      !v.InHeap(v.root_cluster)) {
    return BootStatus::kBadGeometry;
  }
  // out may be null when only the verdict is wanted.
  if (out) *out = v;
  return BootStatus::kMain;
}

uint32_t BootChecksum(std::span<const uint8_t> region, uint32_t bytes_per_sector) {
  // Sums the first 11 sectors of the region, rotating the sum right by one bit before adding each
  // byte. The VolumeFlags and PercentInUse bytes are left out.
  const std::size_t n = std::min<std::size_t>(region.size(), std::size_t{11} * bytes_per_sector);
  uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == kVolumeFlags || i == kVolumeFlags + 1 || i == kPercentInUse) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

namespace {

// One copy of the boot region starting at the first byte of region.
BootStatus CheckCopy(std::span<const uint8_t> region, Volume* out) {
  Volume v;
  BootStatus s = CheckBootSector(region, &v);
  if (s != BootStatus::kMain) return s;
  const std::size_t bps = v.bytes_per_sector;
  // All 12 sectors of the copy must be present before the checksum sector can be read.
  if (region.size() < kBootRegionSectors * bps) return BootStatus::kTooShort;
  const uint32_t sum = BootChecksum(region, v.bytes_per_sector);
  // Sector 11 repeats the checksum in every 4-byte word: 128 words for 512-byte sectors, and each
  // one must match.
  std::span<const uint8_t> check = region.subspan(11 * bps, bps);
  for (std::size_t i = 0; i + 4 <= bps; i += 4) {
    if (LoadLe<uint32_t>(check, i) != sum) return BootStatus::kBadChecksum;
  }
  *out = v;
  return BootStatus::kMain;
}

}  // namespace

BootResult ParseBootRegion(std::span<const uint8_t> bytes) {
  BootResult result;
  if (bytes.size() < 512) {
    result.status = BootStatus::kTooShort;
    return result;
  }
  // The main copy is taken to start at the first byte.
  BootStatus main = CheckCopy(bytes, &result.volume);
  if (main == BootStatus::kMain) {
    result.status = BootStatus::kMain;
    return result;
  }
  // The backup starts at sector 12 of whatever sector size it declares itself.
  BootStatus best = main;
  // Tries offsets 12 * 512 up to 12 * 4096 and stops at the first one beyond the data.
  for (uint32_t shift = 9; shift <= 12; ++shift) {
    const std::size_t at = std::size_t{kBootRegionSectors} << shift;
    if (at >= bytes.size()) break;
    std::span<const uint8_t> copy = bytes.subspan(at);
    // A candidate whose own sector-size field names a different size is skipped. A candidate
    // shorter than 512 bytes goes to CheckCopy, which reports it as too short.
    if (copy.size() >= 512 && copy[kBytesPerSectorShift] != shift) continue;
    Volume v;
    BootStatus s = CheckCopy(copy, &v);
    if (s == BootStatus::kMain) {
      result.status = BootStatus::kBackup;
      result.main_problem = main;
      result.volume = v;
      return result;
    }
    // Report the most telling failure: a damaged exFAT copy says more than "not exFAT".
    if (best == BootStatus::kNotExfat || best == BootStatus::kTooShort) best = s;
  }
  result.status = best;
  result.main_problem = main;
  return result;
}

uint16_t SetChecksum(std::span<const uint8_t> entries, std::size_t count) {
  // Covers count entries of 32 bytes, or fewer if the buffer is shorter, and skips the two
  // checksum bytes of the File entry.
  const std::size_t n = std::min(entries.size(), count * kEntryBytes);
  uint16_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == kSetChecksum || i == kSetChecksum + 1) continue;
    uint8_t b = entries[i];
    // A deleted set had its in-use bits cleared after the checksum was made.
    if (i % kEntryBytes == 0) b |= kTypeInUse;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

uint64_t TimestampToFiletime(uint32_t stamp, uint8_t increment_10ms, uint8_t utc_offset) {
  // A zero stamp means no time and gives 0.
  if (stamp == 0) return 0;
  // From the top bit down: years past 1980 in 7 bits, then month 4, day 5, hour 5, minute 6, and
  // seconds halved in 5.
  const int year = 1980 + static_cast<int>(stamp >> 25);
  const int month = static_cast<int>((stamp >> 21) & 0x0F);
  const int day = static_cast<int>((stamp >> 16) & 0x1F);
  const int hour = static_cast<int>((stamp >> 11) & 0x1F);
  const int minute = static_cast<int>((stamp >> 5) & 0x3F);
  const int seconds = 2 * static_cast<int>(stamp & 0x1F);
  // Values no calendar has give no time at all.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || seconds > 59) {
    return 0;
  }
  // The 10-ms field adds up to 1990 ms; any value above 199 is ignored.
  const int64_t ms = increment_10ms <= 199 ? int64_t{increment_10ms} * 10 : 0;
  const int64_t total_ms =
      (DaysSince1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + seconds) * 1000 + ms;
  // Milliseconds times 10000 gives 100-ns ticks since 1601, the FILETIME count.
  const uint64_t t = static_cast<uint64_t>(total_ms) * 10000;
  // Without bit 7 set, the offset is not valid and the time is returned unshifted.
  if (!(utc_offset & 0x80)) return t;
  // A signed 7-bit count of 15-minute steps east of UTC.
  int offset = utc_offset & 0x7F;
  // Sign-extends the 7-bit value: 0x7C becomes -4, one hour west, so one hour is added to reach
  // UTC.
  if (offset & 0x40) offset -= 0x80;
  const int64_t shift = int64_t{offset} * 15 * static_cast<int64_t>(kFiletimeTicksPerMinute);
  // A positive shift larger than the time itself leaves the time unshifted instead of wrapping
  // below zero.
  if (shift > 0 && t < static_cast<uint64_t>(shift)) return t;
  return static_cast<uint64_t>(static_cast<int64_t>(t) - shift);
}

SetStatus ParseFileSet(std::span<const uint8_t> entries, FileSet* out, std::size_t max_name_bytes) {
  // The type is compared with bit 7 masked, so deleted sets pass as well as live ones.
  if (entries.size() < kEntryBytes || (entries[0] & 0x7F) != (kTypeFile & 0x7F)) {
    return SetStatus::kNotFileEntry;
  }
  const bool in_use = (entries[0] & kTypeInUse) != 0;
  const uint32_t secondaries = entries[kSecondaryCount];
  // Stream Extension plus at least one name; at most 255 by the field's width.
  if (secondaries < 2) return SetStatus::kSecondaryCount;
  const std::size_t count = std::size_t{secondaries} + 1;
  // The buffer must hold every entry the set claims, 32 bytes each.
  if (entries.size() / kEntryBytes < count) return SetStatus::kPastBuffer;
  for (std::size_t i = 1; i < count; ++i) {
    const uint8_t type = entries[i * kEntryBytes];
    // Secondary entries have bit 6 set; their in-use bit follows the File entry's.
    if (((type & kTypeInUse) != 0) != in_use) return SetStatus::kMixedInUse;
  }
  std::span<const uint8_t> stream = entries.subspan(kEntryBytes, kEntryBytes);
  // The second entry must be a Stream Extension, whether in use or not.
  if ((stream[0] | kTypeInUse) != kTypeStream) return SetStatus::kNoStream;
  const std::size_t name_length = stream[kNameLength];
  if (name_length == 0 || name_length > kMaxNameLength) return SetStatus::kNameLength;
  const std::size_t name_entries = (name_length + kNameCharsPerEntry - 1) / kNameCharsPerEntry;
  // Each File Name entry holds 15 characters, so a 16-character name needs 2 of them and at least
  // 3 secondaries.
  if (count < 2 + name_entries) return SetStatus::kNameEntries;
  for (std::size_t i = 0; i < name_entries; ++i) {
    if ((entries[(2 + i) * kEntryBytes] | kTypeInUse) != kTypeName) return SetStatus::kNameEntries;
  }
  // The checksum covers the whole set as counted, including entries past the names.
  if (SetChecksum(entries, count) != LoadLe<uint16_t>(entries, kSetChecksum)) {
    return SetStatus::kChecksum;
  }
  const uint16_t attributes = LoadLe<uint16_t>(entries, kAttributes);

  FileSet set;
  set.in_use = in_use;
  // Reserved attribute bits are cleared instead of rejecting the set.
  set.attributes = attributes & static_cast<uint16_t>(~kReservedAttributes);
  set.created = TimestampToFiletime(LoadLe<uint32_t>(entries, kCreateStamp), entries[kCreate10ms],
                                    entries[kCreateOffset]);
  set.modified = TimestampToFiletime(LoadLe<uint32_t>(entries, kModifyStamp), entries[kModify10ms],
                                     entries[kModifyOffset]);
  set.accessed =
      TimestampToFiletime(LoadLe<uint32_t>(entries, kAccessStamp), 0, entries[kAccessOffset]);
  set.stream_flags = stream[kStreamFlags];
  set.name_length = static_cast<uint8_t>(name_length);
  set.name_hash = LoadLe<uint16_t>(stream, kNameHash);
  set.valid_data_length = LoadLe<uint64_t>(stream, kValidLength);
  set.first_cluster = LoadLe<uint32_t>(stream, kFirstClusterAt);
  set.data_length = LoadLe<uint64_t>(stream, kDataLength);
  set.entry_count = static_cast<uint32_t>(count);
  set.stream_at = kEntryBytes;
  std::u16string name;
  name.reserve(name_length);
  set.name_units.reserve(name_length);
  // Character i lies in entry 2 + i / 15, at byte 2 + 2 * (i % 15) of it. i = 17 gives entry 3,
  // byte offset 102 in the set.
  for (std::size_t i = 0; i < name_length; ++i) {
    const std::size_t entry = 2 + i / kNameCharsPerEntry;
    const std::size_t at = entry * kEntryBytes + 2 + (i % kNameCharsPerEntry) * 2;
    set.name_units.push_back(static_cast<char16_t>(LoadLe<uint16_t>(entries, at)));
  }
  // The display name stops at the first NUL, while name_units keeps every unit for the hash check.
  for (const char16_t c : set.name_units) {
    if (c == 0) break;
    // A name never holds "/": shown as "_" so that it cannot pass for a path separator.
    name.push_back(c == u'/' ? u'_' : c);
  }
  set.name = platform::Utf16ToUtf8(name, max_name_bytes);
  // With a null out, only the status is returned.
  if (out) *out = std::move(set);
  return SetStatus::kOk;
}

bool UpcaseTable::Load(std::span<const uint8_t> bytes) {
  // Cleared first, so a failed load leaves an empty table and Upcase falls back to ASCII.
  map_.clear();
  if (bytes.size() % 2 != 0) return false;
  std::vector<char16_t> map;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t v = LoadLe<uint16_t>(bytes, i);
    // 0xFFFF followed by a count adds a run of characters that map to themselves: at map size
    // 0x61, a count of 3 maps 0x61 to 0x63 to themselves. A final 0xFFFF with no count after it is
    // stored as a plain mapping.
    if (v == 0xFFFF && i + 3 < bytes.size()) {
      // A run of characters that are their own up-case.
      const uint16_t run = LoadLe<uint16_t>(bytes, i + 2);
      // The table may never grow past 65536 entries, one for each 16-bit unit.
      if (map.size() + run > 0x10000) return false;
      for (uint16_t k = 0; k < run; ++k) map.push_back(static_cast<char16_t>(map.size()));
      i += 2;
      continue;
    }
    if (map.size() >= 0x10000) return false;
    map.push_back(static_cast<char16_t>(v));
  }
  map_ = std::move(map);
  return true;
}

char16_t UpcaseTable::Upcase(char16_t c) const {
  // Characters beyond the table are their own up-case; with no table at all, only ASCII a to z are
  // changed.
  if (c < map_.size()) return map_[c];
  if (map_.empty() && c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  return c;
}

uint16_t NameHash(std::u16string_view name, const UpcaseTable& table) {
  uint16_t hash = 0;
  // Adds the low byte and then the high byte of each up-cased unit, with the same rotate-and-add
  // as the set checksum.
  auto add = [&](uint8_t byte) {
    hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
  };
  for (const char16_t c : name) {
    const char16_t up = table.Upcase(c);
    add(static_cast<uint8_t>(up & 0xFF));
    add(static_cast<uint8_t>(up >> 8));
  }
  return hash;
}

bool NameHashMatches(const FileSet& set, const UpcaseTable& table) {
  // With no table loaded, a name holding any unit of 0x80 or above counts as matching, since the
  // ASCII fallback cannot up-case it.
  if (!table.Loaded()) {
    for (const char16_t c : set.name_units) {
      if (c >= 0x80) return true;
    }
  }
  return NameHash(set.name_units, table) == set.name_hash;
}

// Reads the cluster and the length from the same offsets as a Stream Extension, without checking
// the entry's type.
bool ParseExtentEntry(std::span<const uint8_t> entry, ClusterExtent* out) {
  if (entry.size() < kEntryBytes) return false;
  out->first_cluster = LoadLe<uint32_t>(entry, kFirstClusterAt);
  out->data_length = LoadLe<uint64_t>(entry, kDataLength);
  return true;
}

bool ParseLabelEntry(std::span<const uint8_t> entry, std::string* out) {
  // Byte 1 is the label's length in characters, at most 11; the characters start at byte 2.
  if (entry.size() < kEntryBytes || entry[1] > 11) return false;
  std::u16string label;
  for (std::size_t i = 0; i < entry[1]; ++i) {
    label.push_back(static_cast<char16_t>(LoadLe<uint16_t>(entry, 2 + 2 * i)));
  }
  *out = platform::Utf16ToUtf8(label);
  return true;
}

// Looks in each 32-byte slot for a File entry followed by a Stream Extension with the same in-use
// bit, a plausible secondary count, a nonzero name length and no reserved attribute bits.
bool LooksLikeDirectorySector(std::span<const uint8_t> sector) {
  const std::size_t slots = sector.size() / kEntryBytes;
  for (std::size_t k = 0; k + 1 < slots; ++k) {
    const auto e = sector.subspan(k * kEntryBytes, kEntryBytes);
    if ((e[0] & 0x7F) != (kTypeFile & 0x7F)) continue;
    const auto s = sector.subspan((k + 1) * kEntryBytes, kEntryBytes);
    if ((s[0] & 0x7F) != (kTypeStream & 0x7F) || ((s[0] ^ e[0]) & kTypeInUse) != 0) continue;
    if (e[kSecondaryCount] < 2 || s[kNameLength] == 0) continue;
    if ((LoadLe<uint16_t>(e, kAttributes) & kReservedAttributes) != 0) continue;
    const std::size_t count = std::size_t{e[kSecondaryCount]} + 1;
    // When the whole set lies in this sector, its checksum decides; if it fails, the search goes
    // on.
    if (k + count <= slots) {
      std::span<const uint8_t> set = sector.subspan(k * kEntryBytes);
      if (SetChecksum(set, count) == LoadLe<uint16_t>(e, kSetChecksum)) return true;
      continue;
    }
    // The set goes on in the next sector: what lies in this one must be its names.
    if (k + 2 < slots && (sector[(k + 2) * kEntryBytes] & 0x7F) != (kTypeName & 0x7F)) continue;
    return true;
  }
  return false;
}

}  // namespace keldrin::exfat
