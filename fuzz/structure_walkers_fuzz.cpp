// The structure walkers that find where carved files end: each streaming walker over the input
// cut into pieces of varying size (the walk must not depend on where the pieces end), and the
// TIFF directory walk reading the input as a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "carving/structure_walkers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin::walkers;
  if (size < 2) return 0;
  // Byte 0 picks the piece size; the rest is the file.
  const std::size_t piece = 1 + data[0] % 97;
  const uint8_t* file = data + 1;
  const std::size_t bytes = size - 1;
  std::unique_ptr<StructureWalker> (*const kMakers[])() = {MakePngWalker, MakeGifWalker,
                                                           MakeJpegWalker, MakeGzipWalker};
  for (auto make : kMakers) {
    std::unique_ptr<StructureWalker> whole = make();
    std::unique_ptr<StructureWalker> pieces = make();
    whole->Feed(file, bytes);
    for (std::size_t at = 0; at < bytes; at += piece) {
      pieces->Feed(file + at, std::min(piece, bytes - at));
    }
    if (whole->state() != pieces->state() || whole->end() != pieces->end()) std::abort();
    // An end is never past the bytes that were fed.
    if (whole->state() != WalkState::kMore && whole->end() > bytes) std::abort();
  }
  const ByteReader read = [&](uint64_t offset, std::size_t n, uint8_t* out) {
    if (offset > bytes || bytes - offset < n) return false;
    std::memcpy(out, file + offset, n);
    return true;
  };
  if (auto end = TiffEnd(read, bytes); end && *end > bytes) std::abort();
  return 0;
}
