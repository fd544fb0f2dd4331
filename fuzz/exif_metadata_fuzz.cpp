// The picture tag readers: a JPEG's segments, a TIFF block with its IFD0 and Exif IFD, and the
// search for an Exif block inside HEIF and raw containers, over the input as a whole file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carving/file_metadata.h"
#include "fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> bytes(data, size);
  ReadExifBlock(bytes);
  ReadJpegMetadata(bytes);
  fuzz::ReadAs(bytes, {"jpg", "tif", "rw2", "heic", "cr3"});
  return 0;
}
