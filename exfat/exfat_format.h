// exFAT on-disk structures: the boot region (main and backup copy with their checksum sectors)
// and directory entry sets. Pure parsers over the bytes they are given: they never read past
// the span and never fail other than by saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::exfat {

inline constexpr std::size_t kEntryBytes = 32;
// Sectors of one boot region copy: boot sector, 8 extended boot sectors, OEM parameters,
// reserved, checksum sector.
inline constexpr uint32_t kBootRegionSectors = 12;
// Bytes that hold both copies at the largest sector size.
inline constexpr std::size_t kBootRegionsMaxBytes = 2 * kBootRegionSectors * 4096;
// Directories are at most 256 MiB.
inline constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;
// The first cluster number of the heap, and the largest count a volume may have.
inline constexpr uint32_t kFirstCluster = 2;
inline constexpr uint32_t kMaxClusterCount = 0xFFFFFFF5;

struct Volume {
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 1;
  uint64_t volume_length = 0;  // sectors
  uint32_t fat_offset = 0;     // sectors from the volume start
  uint32_t fat_length = 0;     // sectors
  uint32_t number_of_fats = 1;
  uint32_t cluster_heap_offset = 0;  // sector of cluster 2
  uint32_t cluster_count = 0;        // clusters 2 .. cluster_count + 1
  uint32_t root_cluster = 0;
  uint32_t serial = 0;
  uint16_t volume_flags = 0;  // bit 0 second FAT active, bit 1 dirty, bit 2 media failure

  uint32_t ClusterBytes() const { return bytes_per_sector * sectors_per_cluster; }
  bool InHeap(uint64_t cluster) const {
    return cluster >= kFirstCluster && cluster - kFirstCluster < cluster_count;
  }
  // Byte offset of cluster c from the volume start (c must be in the heap).
  uint64_t ClusterOffset(uint32_t c) const {
    return (uint64_t{cluster_heap_offset} + uint64_t{c - kFirstCluster} * sectors_per_cluster) *
           bytes_per_sector;
  }
};

enum class BootStatus {
  kMain,         // the main boot region is sound
  kBackup,       // the main one is damaged; the backup is sound and was used
  kTooShort,     // fewer bytes than one boot sector
  kNotExfat,     // neither copy carries the exFAT name and signature
  kBadGeometry,  // a copy is named exFAT but its fields describe no volume
  kBadChecksum,  // a copy's checksum sector does not match its sectors
};
const char* BootStatusText(BootStatus status);

struct BootResult {
  BootStatus status = BootStatus::kNotExfat;
  // What was wrong with the main copy when the backup was used (kMain when nothing was).
  BootStatus main_problem = BootStatus::kMain;
  Volume volume;
  bool ok() const { return status == BootStatus::kMain || status == BootStatus::kBackup; }
};

// bytes: the volume's first bytes (both copies need 24 sectors; kBootRegionsMaxBytes covers
// every sector size). A main copy that fails any check falls back to the backup at sector 12.
BootResult ParseBootRegion(std::span<const uint8_t> bytes);
// The checks of one boot sector alone (name, signature, fields); no checksum.
BootStatus CheckBootSector(std::span<const uint8_t> sector, Volume* out);
// The boot region checksum over the first 11 sectors (volume flags and percent in use skipped).
uint32_t BootChecksum(std::span<const uint8_t> region, uint32_t bytes_per_sector);

// Entry types (bit 7 is the in-use bit).
inline constexpr uint8_t kTypeInUse = 0x80;
inline constexpr uint8_t kTypeBitmap = 0x81;
inline constexpr uint8_t kTypeUpcase = 0x82;
inline constexpr uint8_t kTypeLabel = 0x83;
inline constexpr uint8_t kTypeFile = 0x85;
inline constexpr uint8_t kTypeStream = 0xC0;
inline constexpr uint8_t kTypeName = 0xC1;

inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;
inline constexpr uint16_t kAttrSystem = 0x04;
inline constexpr uint16_t kAttrDirectory = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;

inline constexpr uint8_t kFlagAllocationPossible = 0x01;
inline constexpr uint8_t kFlagNoFatChain = 0x02;

// One File directory entry set, decoded.
struct FileSet {
  bool in_use = false;
  uint16_t attributes = 0;
  uint64_t created = 0;  // FILETIME; UTC when the entry carried its offset
  uint64_t modified = 0;
  uint64_t accessed = 0;
  uint8_t stream_flags = 0;
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
  uint64_t valid_data_length = 0;
  uint8_t name_length = 0;
  uint16_t name_hash = 0;
  std::string name;           // UTF-8, cut at a character boundary to max_name_bytes
  std::u16string name_units;  // the name_length characters as stored (what name_hash covers)
  uint32_t entry_count = 0;   // 1 + secondary count
  std::size_t stream_at = 0;  // byte offset of the Stream Extension entry in the span

  bool IsDirectory() const { return (attributes & kAttrDirectory) != 0; }
  bool NoFatChain() const { return (stream_flags & kFlagNoFatChain) != 0; }
};

enum class SetStatus {
  kOk,
  kNotFileEntry,    // the first entry is no File entry
  kSecondaryCount,  // fewer than 2 secondaries, or more than the format allows
  kPastBuffer,      // the set claims more entries than the directory data holds
  kNoStream,        // the first secondary is no Stream Extension
  kNameEntries,     // name entries missing or too few for the name length
  kNameLength,      // a name length of 0, or over 255
  kMixedInUse,      // some entries in use, others not
  kChecksum,        // the set checksum does not match
};
const char* SetStatusText(SetStatus status);

// Decodes the entry set that starts at the first byte of entries (which runs to the end of the
// directory data the caller holds). Deleted sets (in-use bits clear) are checked as they were
// written. max_name_bytes bounds the UTF-8 name (259 leaves room for a record's NUL).
SetStatus ParseFileSet(std::span<const uint8_t> entries, FileSet* out,
                       std::size_t max_name_bytes = 259);

// The set checksum over count entries, with every in-use bit taken as set.
uint16_t SetChecksum(std::span<const uint8_t> entries, std::size_t count);

// The volume's up-case table, which the name hashes are made over. Characters past its end
// are their own up-case; without a table only the ASCII letters are known.
class UpcaseTable {
 public:
  // The table as the up-case entry's data holds it: 16-bit values, where 0xFFFF followed by N
  // stands for N characters that map to themselves. False (and nothing kept) for data that is
  // no table: an odd length, or more than 65536 characters.
  bool Load(std::span<const uint8_t> bytes);
  bool Loaded() const { return !map_.empty(); }
  char16_t Upcase(char16_t c) const;

 private:
  std::vector<char16_t> map_;
};

// The Stream Extension's name hash over the up-cased name.
uint16_t NameHash(std::u16string_view name, const UpcaseTable& table);
// Whether set's name hash matches its name. Without a loaded table a name with characters
// beyond ASCII cannot be checked and counts as matching.
bool NameHashMatches(const FileSet& set, const UpcaseTable& table);

// exFAT timestamp (date high, time low), its 10 ms increments (0-199) and UTC offset byte to
// FILETIME; an offset byte without its valid bit leaves the calendar values as they are.
uint64_t TimestampToFiletime(uint32_t stamp, uint8_t increment_10ms, uint8_t utc_offset);

// The bitmap (0x81) and up-case (0x82) entries: first cluster and length.
struct ClusterExtent {
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
};
bool ParseExtentEntry(std::span<const uint8_t> entry, ClusterExtent* out);
// The volume label entry (0x83) as UTF-8; false for a bad character count.
bool ParseLabelEntry(std::span<const uint8_t> entry, std::string* out);

// Whether a sector of the medium looks like exFAT directory data: some entry in it starts a
// File entry followed by a Stream Extension entry, and a set lying wholly inside the sector has
// a valid checksum. Cheap enough to ask of every sector of a deep scan.
bool LooksLikeDirectorySector(std::span<const uint8_t> sector);

}  // namespace keldrin::exfat
