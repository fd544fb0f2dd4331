// The MP4 and QuickTime reader: top-level boxes, moov's mvhd and udta with QuickTime and
// iTunes-style titles, 64-bit and to-the-end box sizes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carving/file_metadata.h"
#include "fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  fuzz::ReadAs(std::span<const uint8_t>(data, size), {"mp4", "m4a", "mov"});
  return 0;
}
