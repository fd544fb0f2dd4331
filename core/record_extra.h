// What a scan knows about a record beyond the fixed 346-byte layout: where its name came from,
// and for a file put back together from pieces, the pieces in file order. Kept in a fourth
// companion of the scan log ("_Extra"), written only when some record has extras, so logs of
// scans that have none look exactly as before and older logs read as "no extras".
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan_record.h"

namespace keldrin {

enum class NameSource : uint8_t {
  kUnknown = 0,         // not stored: the engine that made the record decides (see below)
  kDirectoryEntry = 1,  // a FAT or exFAT directory entry, live or deleted
  kFileRecord = 2,      // an NTFS file record
  kFileMetadata = 3,    // the file's own contents (EXIF, document title, tags)
  kNumbered = 4,        // nothing better was known: the numbered name
};

// A run of the file's data: start in sectors (counted as ScanRecord::location is for the same
// engine) and length in bytes. The last run may end inside its final sector.
struct DataPiece {
  uint64_t sector = 0;
  uint64_t bytes = 0;
  bool operator==(const DataPiece&) const = default;
};

inline constexpr uint8_t kExtraReassembled = 0x01;  // data comes from `runs`, not one extent

struct RecordExtra {
  NameSource name_source = NameSource::kUnknown;
  uint8_t flags = 0;
  std::vector<DataPiece> runs;  // in file order; empty when the record's usual layout holds

  bool Reassembled() const { return (flags & kExtraReassembled) != 0 && !runs.empty(); }
  bool Empty() const { return name_source == NameSource::kUnknown && flags == 0 && runs.empty(); }
  bool operator==(const RecordExtra&) const = default;
};

// The name's source as shown to users: the stored one, else what the record's engine implies
// (entries for FAT and exFAT, file records for NTFS, the numbered name for carved files and
// numbered lost folders).
NameSource ResolveNameSource(const ScanRecord& record, const RecordExtra& extra);
// "entry", "record", "metadata", "numbered": the words of listings and JSON.
std::string_view NameSourceWord(NameSource source);

// The companion's bytes: "KXT1", then per record id its source, flags, run count and runs, all
// little-endian. Decoding keeps every complete entry before the first broken one.
std::string EncodeExtras(const std::map<uint32_t, RecordExtra>& extras);
std::map<uint32_t, RecordExtra> DecodeExtras(std::span<const uint8_t> bytes);

}  // namespace keldrin
