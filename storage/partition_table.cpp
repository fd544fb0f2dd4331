#include "storage/partition_table.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>

#include "base/byte_order.h"
#include "storage/boot_sector.h"

namespace keldrin {
namespace {

// MBR and extended boot record: four 16-byte entries at 0x1BE, signature 0x55 0xAA at 0x1FE.
//  off  size  entry field
//  0x00   1   status (0x00 or 0x80)
//  0x04   1   type byte
//  0x08   4   first sector (MBR: absolute; EBR entry 0: from this EBR; entry 1: from the
//             extended partition's start)
//  0x0C   4   sector count
constexpr std::size_t kMbrEntries = 0x1BE;
constexpr std::size_t kMbrEntryBytes = 16;
constexpr uint8_t kGptProtectiveType = 0xEE;
// DOS walks at most this many logical partitions; a longer chain is a loop or garbage.
constexpr int kMaxLogicalPartitions = 256;

// GPT header, little-endian.
//  off  size  field
//  0x00   8   "EFI PART"
//  0x0C   4   header size (92 up to a sector)
//  0x10   4   CRC32 of the header with this field zeroed
//  0x18   8   this header's own sector
//  0x20   8   the other header's sector
//  0x48   8   first sector of the entry array
//  0x50   4   number of entries
//  0x54   4   size of one entry (128, or a larger multiple of 8)
//  0x58   4   CRC32 of the entry array
constexpr std::size_t kGptHeaderSize = 0x0C;
constexpr std::size_t kGptHeaderCrc = 0x10;
constexpr std::size_t kGptMyLba = 0x18;
constexpr std::size_t kGptAlternateLba = 0x20;
constexpr std::size_t kGptEntriesLba = 0x48;
constexpr std::size_t kGptEntryCount = 0x50;
constexpr std::size_t kGptEntrySize = 0x54;
constexpr std::size_t kGptEntriesCrc = 0x58;
constexpr uint32_t kGptMinHeaderBytes = 92;
// The entry array is 16 KiB in practice; a header claiming more than this is not believed.
constexpr uint64_t kGptMaxEntryBytes = 4u << 20;
// GPT entry: type GUID at 0, first sector at 0x20, last sector (inclusive) at 0x28.
constexpr std::size_t kGptEntryFirst = 0x20;
constexpr std::size_t kGptEntryLast = 0x28;

uint32_t Crc32(std::span<const uint8_t> bytes) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string GuidText(std::span<const uint8_t> g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                LoadLe<uint32_t>(g, 0), LoadLe<uint16_t>(g, 4), LoadLe<uint16_t>(g, 6), g[8], g[9],
                g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// The MBR type byte that stands for a GPT type, so that every listed volume has a non-zero
// type code as it would on an MBR disk. Unknown types get the GPT marker byte itself.
uint8_t TypeByteOfGuid(std::span<const uint8_t> guid) {
  struct Known {
    const char* guid;
    uint8_t type_byte;
  };
  static constexpr Known kKnown[] = {
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07},  // Microsoft basic data
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},  // EFI system
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},  // Linux file system
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},  // Linux swap
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E},  // Linux LVM
  };
  const std::string text = GuidText(guid);
  for (const auto& k : kKnown) {
    if (text == k.guid) return k.type_byte;
  }
  return kGptProtectiveType;
}

class TableReader {
 public:
  explicit TableReader(SectorSource& source)
      : source_(source), sector_size_(source.NativeSectorSize()), total_(source.TotalSectors()) {}

  PartitionTable Read() {
    if (sector_size_ < 512 || total_ == 0) return std::move(table_);
    std::vector<uint8_t> mbr;
    if (!ReadSector(0, mbr) || mbr[0x1FE] != 0x55 || mbr[0x1FF] != 0xAA) return std::move(table_);
    // A superfloppy: the file system starts at sector 0, and its boot code may look like
    // partition entries.
    if (IsFatBootSector(mbr) || IsNtfsBootSector(mbr) || IsExFatBootSector(mbr)) {
      return std::move(table_);
    }
    bool any = false, protective = false;
    for (int i = 0; i < 4; ++i) {
      const auto e = MbrEntry(mbr, i);
      if (e[0] != 0x00 && e[0] != 0x80) return std::move(table_);  // boot code, not a table
      if (e[4] != 0) any = true;
      if (e[4] == kGptProtectiveType) protective = true;
    }
    if (!any) return std::move(table_);
    if (protective && ReadGpt()) return std::move(table_);
    table_.kind = TableKind::kMbr;
    ReadMbr(mbr);
    return std::move(table_);
  }

 private:
  static std::span<const uint8_t> MbrEntry(std::span<const uint8_t> sector, int i) {
    return sector.subspan(kMbrEntries + static_cast<std::size_t>(i) * kMbrEntryBytes,
                          kMbrEntryBytes);
  }

  bool ReadSector(uint64_t lba, std::vector<uint8_t>& out) { return ReadSectors(lba, 1, out); }
  bool ReadSectors(uint64_t lba, uint64_t count, std::vector<uint8_t>& out) {
    out.assign(static_cast<std::size_t>(count * sector_size_), 0);
    uint64_t got = 0;
    return source_.ReadSectors(count, lba, sector_size_, out.data(), &got) == 0 && got == count;
  }

  void Problem(std::string text) { table_.problems.push_back(std::move(text)); }

  // Keeps an entry when it lies on the medium and overlaps no entry kept before it; a tail
  // past the end of the medium (or of the bounding container) is cut off.
  void Offer(int32_t number, uint64_t first, uint64_t length, uint64_t bound_end, uint8_t type,
             std::span<const uint8_t> guid = {}) {
    const std::string name = "partition " + std::to_string(number);
    if (length == 0) return;
    if (first == 0) {
      Problem(name + " starts on the partition table itself");
      return;
    }
    if (first >= bound_end) {
      Problem(name + " starts past the end of the medium or its container");
      return;
    }
    if (length > bound_end - first) {
      Problem(name + " runs past the end of the medium or its container and was cut");
      length = bound_end - first;
    }
    for (const auto& kept : table_.entries) {
      if (first < kept.first_sector + kept.length && kept.first_sector < first + length) {
        Problem(name + " overlaps partition " + std::to_string(kept.number));
        return;
      }
    }
    TableEntry e;
    e.number = number;
    e.first_sector = first;
    e.length = length;
    e.type_byte = type;
    if (!guid.empty()) std::copy(guid.begin(), guid.end(), e.type_guid.begin());
    table_.entries.push_back(e);
  }

  void ReadMbr(std::span<const uint8_t> mbr) {
    bool walked_extended = false;
    for (int i = 0; i < 4; ++i) {
      const auto e = MbrEntry(mbr, i);
      const uint8_t type = e[4];
      const uint64_t first = LoadLe<uint32_t>(e, 8);
      const uint64_t count = LoadLe<uint32_t>(e, 12);
      if (type == 0 || count == 0 || type == kGptProtectiveType) continue;
      if (IsExtendedType(type)) {
        if (walked_extended) {
          Problem("a second extended partition was ignored");
        } else {
          walked_extended = true;
          TableEntry container;
          container.number = i + 1;
          container.first_sector = first;
          container.length = count;
          container.type_byte = type;
          table_.containers.push_back(container);
          ReadExtended(first, count);
        }
        continue;
      }
      Offer(i + 1, first, count, total_, type);
    }
  }

  void ReadExtended(uint64_t ext_first, uint64_t ext_count) {
    if (ext_first == 0 || ext_first >= total_) {
      Problem("the extended partition starts outside the medium");
      return;
    }
    const uint64_t ext_end = ext_first + std::min(ext_count, total_ - ext_first);
    std::set<uint64_t> visited;
    uint64_t ebr = ext_first;
    int32_t number = 5;
    std::vector<uint8_t> sector;
    for (int step = 0; step < kMaxLogicalPartitions; ++step) {
      if (!visited.insert(ebr).second) {
        Problem("the chain of extended boot records loops");
        return;
      }
      if (ebr >= ext_end) {
        Problem("an extended boot record lies outside the extended partition");
        return;
      }
      if (!ReadSector(ebr, sector) || sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA) {
        Problem("an extended boot record is unreadable or has no signature");
        return;
      }
      const auto data = MbrEntry(sector, 0);
      const auto link = MbrEntry(sector, 1);
      const uint64_t rel = LoadLe<uint32_t>(data, 8);
      const uint64_t count = LoadLe<uint32_t>(data, 12);
      if (data[4] != 0 && count != 0 && !IsExtendedType(data[4])) {
        // ebr < total, a sector count of a 64-bit byte size, so adding 32 bits cannot wrap.
        Offer(number++, ebr + rel, count, ext_end, data[4]);
      }
      const uint64_t next = LoadLe<uint32_t>(link, 8);
      if (!IsExtendedType(link[4]) || next == 0) return;
      ebr = ext_first + next;
    }
    Problem("more than " + std::to_string(kMaxLogicalPartitions) + " logical partitions");
  }

  struct GptHeader {
    uint64_t alternate = 0;
    uint64_t entries_lba = 0;
    uint32_t count = 0;
    uint32_t entry_size = 0;
    uint32_t entries_crc = 0;
  };

  bool ReadGptHeader(uint64_t lba, GptHeader& h) {
    std::vector<uint8_t> s;
    if (lba >= total_ || !ReadSector(lba, s) || !BytesEqual(s, 0, "EFI PART")) return false;
    const uint32_t size = LoadLe<uint32_t>(s, kGptHeaderSize);
    if (size < kGptMinHeaderBytes || size > sector_size_) return false;
    const uint32_t crc = LoadLe<uint32_t>(s, kGptHeaderCrc);
    std::fill_n(s.begin() + kGptHeaderCrc, 4, 0);
    if (Crc32(std::span<const uint8_t>(s).first(size)) != crc) return false;
    if (LoadLe<uint64_t>(s, kGptMyLba) != lba) return false;
    h.alternate = LoadLe<uint64_t>(s, kGptAlternateLba);
    h.entries_lba = LoadLe<uint64_t>(s, kGptEntriesLba);
    h.count = LoadLe<uint32_t>(s, kGptEntryCount);
    h.entry_size = LoadLe<uint32_t>(s, kGptEntrySize);
    h.entries_crc = LoadLe<uint32_t>(s, kGptEntriesCrc);
    return h.entry_size >= 128 && h.entry_size % 8 == 0 &&
           uint64_t{h.count} * h.entry_size <= kGptMaxEntryBytes;
  }

  // Reads the entry array of a valid header; false when it is unreadable or, with check_crc,
  // when its checksum is wrong.
  bool ReadGptEntries(const GptHeader& h, bool check_crc, std::vector<uint8_t>& out) {
    const uint64_t bytes = uint64_t{h.count} * h.entry_size;
    const uint64_t sectors = (bytes + sector_size_ - 1) / sector_size_;
    if (h.entries_lba == 0 || h.entries_lba >= total_ || sectors > total_ - h.entries_lba) {
      return false;
    }
    if (!ReadSectors(h.entries_lba, sectors, out)) return false;
    out.resize(static_cast<std::size_t>(bytes));
    return !check_crc || Crc32(out) == h.entries_crc;
  }

  bool ReadGpt() {
    GptHeader primary, backup;
    const bool have_primary = ReadGptHeader(1, primary);
    // The backup sits at the last sector; a primary that survived says where exactly.
    const uint64_t backup_lba =
        have_primary && primary.alternate < total_ ? primary.alternate : total_ - 1;
    const bool have_backup = ReadGptHeader(backup_lba, backup) ||
                             (backup_lba != total_ - 1 && ReadGptHeader(total_ - 1, backup));
    std::vector<uint8_t> entries;
    const GptHeader* used = nullptr;
    if (have_primary && ReadGptEntries(primary, true, entries)) {
      used = &primary;
    } else if (have_backup && ReadGptEntries(backup, true, entries)) {
      used = &backup;
      Problem("the primary GPT is damaged; the backup was used");
    } else if (have_primary && ReadGptEntries(primary, false, entries)) {
      used = &primary;
      Problem("the GPT entry array fails its checksum");
    } else if (have_backup && ReadGptEntries(backup, false, entries)) {
      used = &backup;
      Problem("the GPT entry array fails its checksum");
    }
    if (!used) return false;
    table_.kind = TableKind::kGpt;
    for (uint32_t i = 0; i < used->count; ++i) {
      const auto e = std::span<const uint8_t>(entries).subspan(
          static_cast<std::size_t>(i) * used->entry_size, used->entry_size);
      const auto guid = e.first(16);
      if (std::all_of(guid.begin(), guid.end(), [](uint8_t b) { return b == 0; })) continue;
      const uint64_t first = LoadLe<uint64_t>(e, kGptEntryFirst);
      const uint64_t last = LoadLe<uint64_t>(e, kGptEntryLast);
      const int32_t number = static_cast<int32_t>(i + 1);
      if (last < first) {
        Problem("partition " + std::to_string(number) + " ends before it starts");
        continue;
      }
      // last - first + 1 wraps only for the whole 64-bit range; Offer cuts it to the medium.
      const uint64_t length = last - first == UINT64_MAX ? UINT64_MAX : last - first + 1;
      Offer(number, first, length, total_, TypeByteOfGuid(guid), guid);
    }
    return true;
  }

  SectorSource& source_;
  uint32_t sector_size_;
  uint64_t total_;
  PartitionTable table_;
};

}  // namespace

bool IsExtendedType(uint8_t type_byte) {
  return type_byte == 0x05 || type_byte == 0x0F || type_byte == 0x85;
}

PartitionTable ReadPartitionTable(SectorSource& source) { return TableReader(source).Read(); }

}  // namespace keldrin
