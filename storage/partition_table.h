// Reading MBR (with extended partitions) and GPT partition tables from a sector source. Used for
// whole-disk image files, which have no kernel to list their partitions, and for the type bytes
// of real disks. Every entry is checked against the medium: what is not sane is left out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/sector_source.h"

namespace keldrin {

enum class TableKind { kNone, kMbr, kGpt };

struct TableEntry {
  int32_t number = 0;         // MBR: slot 1-4, logical partitions from 5; GPT: entry index + 1
  uint64_t first_sector = 0;  // in the medium's sectors
  uint64_t length = 0;        // in sectors, never past the end of the medium
  uint8_t type_byte = 0;      // MBR type byte; for GPT a byte standing for the type GUID
  std::array<uint8_t, 16> type_guid{};  // GPT only (on-disk byte order)
};

struct PartitionTable {
  TableKind kind = TableKind::kNone;
  // Data partitions in table order; extended containers are not listed.
  std::vector<TableEntry> entries;
  // Extended-partition containers (MBR), which the kernel lists as tiny partitions of their own.
  std::vector<TableEntry> containers;
  // What was left out or repaired, for diagnostics ("entry 3 overlaps entry 1", ...).
  std::vector<std::string> problems;
};

// MBR type bytes of extended-partition containers.
bool IsExtendedType(uint8_t type_byte);

// Reads the table of the medium behind source, in the source's own sector size. A sector 0
// that is itself a FAT, NTFS or exFAT boot sector is a volume, not a table (kNone). GPT is taken
// from the primary header, or from the backup at the last sector when the primary is damaged.
PartitionTable ReadPartitionTable(SectorSource& source);

}  // namespace keldrin
