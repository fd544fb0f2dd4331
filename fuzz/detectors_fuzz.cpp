// Every header matcher and size finder of the signature table, the detection at a sector, the
// extension check and the byte-pattern helpers, over an in-memory medium made of the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "carving/detectors.h"
#include "carving/size_finders.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  if (size < 2) return 0;
  // Byte 0 picks the table row, byte 1 the sector size; the rest is the medium from sector 0.
  const std::span<const SignatureRow> table = SignatureTable();
  const SignatureRow& row = table[data[0] % table.size()];
  const uint32_t unit = (data[1] & 1) ? 4096 : 512;
  std::vector<uint8_t> medium(data + 2, data + size);
  medium.resize((medium.size() / unit + 1) * unit, 0);
  SectorSource source = MemorySource(medium);
  // The matchers see what the deep scan hands them: the sector where the file would begin.
  const uint8_t* first = medium.data();

  DetectorContext context;
  context.unit = unit;
  context.source = &source;
  context.total = source.TotalSectors();
  row.matcher(context, first, unit);
  if (row.size_finder) {
    context.candidate_start = 0;
    context.current_sector = 0;
    row.size_finder(context, first, unit);
  }

  DetectorContext detect;
  detect.unit = unit;
  detect.source = &source;
  if (auto found = DetectAtSector(detect, 0, first, unit); found && found->size_finder) {
    found->size_finder(detect, first, unit);
  }
  if (!row.extensions[0].empty()) {
    DetectorContext check;
    CheckExtensionSignature(check, first, medium.size(), row.extensions[0], &source, unit, 0);
  }
  DetectorContext boundary;
  boundary.unit = unit;
  boundary.source = &source;
  IsBoundarySector(boundary, first, unit);
  IsBoundarySector(boundary, first, unit, StreamHeaders::kIgnore);

  FindForward(data, size, "\xFF\xD9");
  FindBackward(data, size, "%%EOF");
  if (size > 2) IsAcceptedEndMarker(medium.data(), unit, data[1] % unit, 2, unit);
  return 0;
}
