#include "carving/detectors.h"

namespace keldrin {

std::span<uint8_t> DetectorContext::Scratch() {
  if (scratch_.size() < kScratchBytes) scratch_.resize(kScratchBytes);
  return {scratch_.data(), kScratchBytes};
}

std::span<uint8_t> DetectorContext::ProbeBuffer(std::size_t bytes) {
  if (probe_.size() < bytes) probe_.resize(bytes);
  return {probe_.data(), bytes};
}

bool DetectorContext::ReadSectors(uint64_t first, uint64_t count, uint8_t* out) {
  // Sector sizes above the look-ahead buffer are no medium's; refusing them keeps every read
  // that a matcher asks for small.
  if (source == nullptr || !source->IsOpen() || unit == 0 || unit > kScratchBytes) return false;
  uint64_t got = 0;
  return source->ReadSectors(count, first, unit, out, &got) == 0 && got == count;
}

}  // namespace keldrin
