// File formats recognised by their first bytes: the signature table, detection at a sector,
// the extension check of found files, and the boundary test of the size finders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "storage/sector_source.h"

namespace keldrin {

using TypeCode = int32_t;
inline constexpr TypeCode NoMatch = 49;

// Size of the size finders' look-ahead buffer.
inline constexpr std::size_t kScratchBytes = 65536;

// Sectors of a transport stream already carved, both ends included.
struct StreamRange {
  uint64_t first;
  uint64_t last;
};

// State shared by the matchers, the boundary test and the size finders of one scan. Each engine
// owns its own, so that two scans or checks in one process cannot disturb each other. Detection,
// the extension check and the boundary test rewrite the sector fields and the flags; the
// progress fields are the carving engine's to fill.
class DetectorContext {
 public:
  DetectorContext() = default;

  uint32_t unit = 512;             // bytes per sector of the medium
  SectorSource* source = nullptr;  // further sectors come from here; not owned
  uint64_t candidate_start = 0;    // sector where the file being detected or sized begins
  uint64_t current_sector = 0;     // sector being examined; the boundary test raises it

  // The first sector an end search may not read: where the engine saw the next file begin.
  // The walks of the added formats stop there; no limit by default.
  uint64_t search_end_sector = UINT64_MAX;

  // Progress figures and callbacks of the deep scan, for the size finders' reports.
  uint64_t done = 0;
  uint64_t total = 0;
  int32_t seconds_left = -1;
  uint64_t found = 0;
  ScanProgressCallback scan_progress = nullptr;
  CopyProgressCallback copy_progress = nullptr;
  void* user_data = nullptr;
  int32_t scale = 100;
  int32_t last_callback_result = 0;  // CancelCode means the user cancelled

  // Set after a detection that found nothing or nothing carvable, or a transport stream.
  bool StreamFlag = false;
  // Set after a detection that found a BDAV stream.
  bool TimecodeFlag = false;
  // Transport streams carved so far; the deep scan empties it when a scan starts.
  std::vector<StreamRange> CarvedStreamRanges;

  // The size finders' look-ahead buffer of kScratchBytes, allocated on first use.
  std::span<uint8_t> Scratch();

  // A buffer of at least `bytes` for the matchers that read further sectors. Kept apart from
  // the scratch buffer, because the boundary test runs matchers over sectors that lie in it.
  std::span<uint8_t> ProbeBuffer(std::size_t bytes);

  // Reads exactly `count` sectors of `unit` bytes from `first` into `out`; false when there is
  // no source, the unit is unusable, or fewer sectors arrived.
  bool ReadSectors(uint64_t first, uint64_t count, uint8_t* out);

 private:
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> probe_;
};

// A header matcher answers a TypeCode or NoMatch from the bytes handed in; it never reads past
// `length`. A size finder answers the byte count of the file that starts with `bytes`.
using HeaderMatcher = TypeCode (*)(DetectorContext& context, const uint8_t* bytes,
                                   std::size_t length);
using SizeFinder = uint64_t (*)(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// Whether a format found by detection is carved, or only recognised (and so ends nothing).
enum class Carving : uint8_t { kCarved, kRecognisedOnly };

// One format of the signature table. Adding a format means adding one row and its functions.
struct SignatureRow {
  // The first extension names carved files; the others serve the extension check. Empty
  // entries are unused.
  std::array<std::string_view, 6> extensions;
  TypeCode code;
  HeaderMatcher matcher;
  // Every first byte a match can start with; empty when any can (signature further in).
  // Detection skips rows by it, so it must never leave out a byte the matcher accepts.
  std::string_view lead_bytes;
  Carving carving;
  SizeFinder size_finder;  // null until the format's size finder exists
  // The extension check's test, when it is looser than the matcher: a text file found by its
  // name need not start with the header that carving looks for.
  bool (*content_check)(const uint8_t* bytes, std::size_t length) = nullptr;
};

// The format rows in table order. The storage behind the span goes on with one terminating
// row whose code is NoMatch.
std::span<const SignatureRow> SignatureTable();

struct Detection {
  TypeCode code;
  std::string_view extension;  // the name a carved file gets
  SizeFinder size_finder;      // sizes the file; null until the format's finder exists
  const SignatureRow* row;     // the first row of that code
};

// Which carvable format starts with the sector's bytes. Sets candidate start and current sector
// to `sector` and updates both flags; unit, source and the progress figures are the caller's.
std::optional<Detection> DetectAtSector(DetectorContext& context, uint64_t sector,
                                        const uint8_t* bytes, std::size_t length);

// 1 when the first bytes of a found file carry the header its extension promises, or when the
// extension is unknown; 0 otherwise.
int CheckExtensionSignature(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                            std::string_view extension, SectorSource* source, uint32_t unit,
                            uint64_t sector);

// How the boundary test treats an MPEG pack or sequence header. Only the MPEG size finder
// ignores them: its stream is full of them.
enum class StreamHeaders { kBoundary, kIgnore };

// Whether a look-ahead sector (unit bytes) ends the file being sized: it begins another format
// or holds file-system metadata. Raises the context's current sector by one first.
bool IsBoundarySector(DetectorContext& context, const uint8_t* bytes, uint32_t unit,
                      StreamHeaders stream_headers = StreamHeaders::kBoundary);

// NTFS records and index blocks, boot sectors, and FAT directory sectors.
bool IsFileSystemSector(const uint8_t* bytes, uint32_t unit);

}  // namespace keldrin
