/*
 * Turns per-record extras into the companion's bytes and back, and picks the name source a record
 * is shown with. EncodeExtras writes the magic, then one entry per non-empty extra in ascending id
 * order. DecodeExtras checks the magic and reads entries until one fails a check.
 */
#include "core/record_extra.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace keldrin {
namespace {

constexpr std::string_view kMagic = "KXT1";
// An entry head holds a 4-byte id, a 1-byte source, 1-byte flags and a 2-byte run count. Each run
// adds 16 bytes, so a 3-run entry takes 8 + 48 = 56 bytes.
constexpr std::size_t kEntryHead = 4 + 1 + 1 + 2;
constexpr std::size_t kRunBytes = 16;
// A file in more pieces than this is not something the scan would ever put together.
constexpr std::size_t kMaxRuns = 65535;

// Writes the low bytes of value, least significant first; any higher bytes are dropped.
void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

NameSource ResolveNameSource(const ScanRecord& record, const RecordExtra& extra) {
  if (extra.name_source != NameSource::kUnknown) return extra.name_source;
  switch (record.Kind()) {
    case EngineKind::kFastFat:
    case EngineKind::kFastExfat:
      return NameSource::kDirectoryEntry;
    case EngineKind::kFastNtfs:
      return NameSource::kFileRecord;
    case EngineKind::kProfessionalFat:
    case EngineKind::kProfessionalExfat:
      // Rebuilt folders that no entry named are numbered lost folders.
      return record.unit_bytes == 0xFFFFFFFFu ? NameSource::kNumbered : NameSource::kDirectoryEntry;
    case EngineKind::kProfessionalNtfs:
      return record.unit_bytes == 0xFFFFFFFFu ? NameSource::kNumbered : NameSource::kFileRecord;
    case EngineKind::kFileType:
      return NameSource::kNumbered;
  }
  // Reached only for a Kind value outside the listed cases.
  return NameSource::kNumbered;
}

std::string_view NameSourceWord(NameSource source) {
  switch (source) {
    case NameSource::kDirectoryEntry:
      return "entry";
    case NameSource::kFileRecord:
      return "record";
    case NameSource::kFileMetadata:
      return "metadata";
    case NameSource::kUnknown:
    case NameSource::kNumbered:
      break;
  }
  // kUnknown and kNumbered both read as "numbered".
  return "numbered";
}

std::string EncodeExtras(const std::map<uint32_t, RecordExtra>& extras) {
  std::string out(kMagic);
  for (const auto& [id, extra] : extras) {
    // Empty extras are skipped, so a map holding only empty extras encodes as the bare magic and
    // decodes as an empty map.
    if (extra.Empty()) continue;
    // The run count field is 2 bytes wide, so any runs past 65535 are dropped: 70000 runs write
    // 65535.
    const std::size_t runs = std::min(extra.runs.size(), kMaxRuns);
    PutLe(out, id, 4);
    PutLe(out, static_cast<uint8_t>(extra.name_source), 1);
    PutLe(out, extra.flags, 1);
    PutLe(out, runs, 2);
    for (std::size_t i = 0; i < runs; ++i) {
      PutLe(out, extra.runs[i].sector, 8);
      PutLe(out, extra.runs[i].bytes, 8);
    }
  }
  return out;
}

std::map<uint32_t, RecordExtra> DecodeExtras(std::span<const uint8_t> bytes) {
  std::map<uint32_t, RecordExtra> out;
  if (bytes.size() < kMagic.size() ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return out;
  }
  std::size_t pos = kMagic.size();
  while (Fits(bytes, pos, kEntryHead)) {
    const auto id = LoadLe<uint32_t>(bytes, pos);
    const uint8_t source = bytes[pos + 4];
    const uint8_t flags = bytes[pos + 5];
    const auto runs = LoadLe<uint16_t>(bytes, pos + 6);
    // A source value above kNumbered stops decoding. Entries already read are kept.
    if (source > static_cast<uint8_t>(NameSource::kNumbered)) break;
    // The count is widened before the multiply, which gives at most 65535 × 16 = 1,048,560 bytes.
    if (!Fits(bytes, pos + kEntryHead, std::size_t{runs} * kRunBytes)) break;
    RecordExtra extra;
    extra.name_source = static_cast<NameSource>(source);
    extra.flags = flags;
    extra.runs.reserve(runs);
    std::size_t at = pos + kEntryHead;
    for (uint16_t i = 0; i < runs; ++i, at += kRunBytes) {
      extra.runs.push_back({LoadLe<uint64_t>(bytes, at), LoadLe<uint64_t>(bytes, at + 8)});
    }
    // When an id repeats, the later entry replaces the earlier one.
    out[id] = std::move(extra);
    pos = at;
  }
  return out;
}

}  // namespace keldrin
