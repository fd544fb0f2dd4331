// Walkers that follow a file's own structure (chunks, blocks, segments, a compressed stream,
// directories) to find where it ends. The streaming walkers take the file's bytes in order, in
// pieces of any size, and never look at a byte past the end they find; they keep no more than
// one record header between pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace keldrin::walkers {

enum class WalkState {
  kMore,    // the file goes on past the bytes fed so far
  kEnded,   // end() is the file's length
  kBroken,  // the structure broke; end() is the length of its sound part
};

class StructureWalker {
 public:
  virtual ~StructureWalker() = default;

  // Feeds the next n bytes of the file. Bytes fed after the walk settled are ignored.
  WalkState Feed(const uint8_t* data, std::size_t n);
  WalkState state() const { return state_; }
  uint64_t end() const { return end_; }

 protected:
  // Called with each field of the size last asked for by Expect.
  virtual WalkState OnField(const uint8_t* field) = 0;
  // Called with the bytes passed over before the next field.
  virtual void OnSkipped(const uint8_t*, std::size_t) {}
  // In scanning mode: examines data (never empty) and answers how many bytes it consumed; it
  // may answer 0 only when it also leaves scanning mode.
  virtual std::size_t Scan(const uint8_t*, std::size_t n) { return n; }

  // The next field is `bytes` long (at most kMaxField) and follows `skip` bytes.
  void Expect(std::size_t bytes, uint64_t skip = 0);
  WalkState End(uint64_t at);
  WalkState Break(uint64_t sound);

  static constexpr std::size_t kMaxField = 16;
  uint64_t position_ = 0;  // file offset of the next byte to be consumed
  uint64_t skip_ = 0;
  bool scanning_ = false;

 private:
  uint8_t field_[kMaxField] = {};
  std::size_t want_ = 1;
  std::size_t have_ = 0;
  WalkState state_ = WalkState::kMore;
  uint64_t end_ = 0;
};

// PNG: the signature, then chunks of length, type, data and CRC-32, up to the end chunk. A
// chunk of a bad length or type, or whose CRC does not match, breaks the walk before it.
std::unique_ptr<StructureWalker> MakePngWalker();

// GIF: header, screen descriptor and colour table, then extension and image blocks with their
// sub-blocks, up to the trailer.
std::unique_ptr<StructureWalker> MakeGifWalker();

// JPEG: segments by their lengths (so thumbnails inside them are passed over), each scan's
// entropy-coded data up to the next marker other than stuffing and restarts, up to the end of
// image.
std::unique_ptr<StructureWalker> MakeJpegWalker();

// gzip: the members, each inflated to its end and its trailer's CRC-32 and length checked; a
// member that follows the last one at once, not at a 512-byte boundary, belongs to the file.
std::unique_ptr<StructureWalker> MakeGzipWalker();

// Reads n bytes at a file offset into out; false when they cannot be read.
using ByteReader = std::function<bool(uint64_t offset, std::size_t n, uint8_t* out)>;

// TIFF: the furthest byte of the directory chain (with sub-, Exif and GPS directories), the
// values stored out of line, and the strips, tiles and JPEG thumbnail they point to. Nothing
// when the header or the first directory cannot be read or no extent stays within limit.
std::optional<uint64_t> TiffEnd(const ByteReader& read, uint64_t limit);

}  // namespace keldrin::walkers
