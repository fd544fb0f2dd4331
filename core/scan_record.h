// The record of one found file or folder: 346 bytes, identical in memory and in the main
// scan-log file, so a record is written and read back as one block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldrin {

enum class EngineKind : uint32_t {
  kFastNtfs = 0,
  kFastFat = 1,
  kProfessionalNtfs = 2,
  kProfessionalFat = 3,
  kFileType = 4,
  // Values added after the first five; records of the older kinds keep theirs.
  kFastExfat = 5,
  kProfessionalExfat = 6,
};

inline constexpr std::size_t kRecordNameBytes = 260;

// The scan logs are little-endian; the record is stored as its in-memory image, so the build
// refuses a big-endian host instead of writing logs that no other machine could read.
static_assert(std::endian::native == std::endian::little, "scan records assume little-endian");

// ScanRecord::deleted: 0 live, 1 deleted, kChainLostMark for a live entry whose clusters the
// file system's allocation table no longer holds (recovered like a deleted file).
inline constexpr uint32_t kChainLostMark = 2;

#pragma pack(push, 1)
struct ScanRecord {
  uint16_t drive_letter;          // 0: value given to OpenImage/OpenPartition
  uint32_t engine_kind;           // 2: EngineKind
  uint32_t is_folder;             // 6
  uint32_t deleted;               // 10: see kChainLostMark
  uint32_t content_check_passed;  // 14: 0 when the first data unit lacks the expected header
  uint32_t record_id;             // 18: 1-based position in the main scan-log file
  uint32_t start_unit;            // 22: first cluster, or NTFS file-record number
  uint32_t unit_bytes;            // 26: bytes per cluster; 0xFFFFFFFF for carved/lost folders
  uint64_t created;               // 30: FILETIME
  uint64_t accessed;              // 38
  uint64_t modified;              // 46
  uint64_t size;                  // 54
  uint64_t data_start;            // 62: FAT: sector of cluster 2, relative to partition start
  uint64_t location;              // 70: sector of the entry / file record / carved data
  uint64_t partition_start;       // 78
  char name[kRecordNameBytes];    // 86: zero-terminated UTF-8

  std::string_view Name() const;
  // Stores name cut at a UTF-8 character boundary so that the terminating NUL always fits.
  void SetName(std::string_view text);
  EngineKind Kind() const { return static_cast<EngineKind>(engine_kind); }
  bool IsFolder() const { return is_folder != 0; }
};
#pragma pack(pop)

static_assert(sizeof(ScanRecord) == 346);
static_assert(offsetof(ScanRecord, drive_letter) == 0);
static_assert(offsetof(ScanRecord, engine_kind) == 2);
static_assert(offsetof(ScanRecord, is_folder) == 6);
static_assert(offsetof(ScanRecord, deleted) == 10);
static_assert(offsetof(ScanRecord, content_check_passed) == 14);
static_assert(offsetof(ScanRecord, record_id) == 18);
static_assert(offsetof(ScanRecord, start_unit) == 22);
static_assert(offsetof(ScanRecord, unit_bytes) == 26);
static_assert(offsetof(ScanRecord, created) == 30);
static_assert(offsetof(ScanRecord, accessed) == 38);
static_assert(offsetof(ScanRecord, modified) == 46);
static_assert(offsetof(ScanRecord, size) == 54);
static_assert(offsetof(ScanRecord, data_start) == 62);
static_assert(offsetof(ScanRecord, location) == 70);
static_assert(offsetof(ScanRecord, partition_start) == 78);
static_assert(offsetof(ScanRecord, name) == 86);

inline constexpr std::size_t kScanRecordBytes = sizeof(ScanRecord);

// A zeroed record (every field an engine has no value for is 0).
ScanRecord EmptyRecord();

// Folder key of the relation map: low half the start unit, high half the level.
using RelationKey = uint64_t;
constexpr RelationKey MakeRelationKey(uint32_t start_unit, uint32_t level) {
  return (static_cast<uint64_t>(level) << 32) | start_unit;
}

}  // namespace keldrin
