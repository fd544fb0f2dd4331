// The audio tag readers: ID3v2 (2.2 to 2.4, sync-safe sizes, unsynchronisation, extended
// headers), ID3v1, and Vorbis comments in Ogg and FLAC.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carving/file_metadata.h"
#include "fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> bytes(data, size);
  ReadId3Metadata(bytes, bytes);
  ReadVorbisCommentMetadata(bytes);
  fuzz::ReadAs(bytes, {"mp3", "flac", "ogg"});
  return 0;
}
