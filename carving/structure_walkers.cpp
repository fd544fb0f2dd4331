/*
 * Walks a file's own structure to find where it ends. StructureWalker::Feed takes the file in
 * pieces of any size and works in one of three ways: it collects fixed-size fields for a
 * subclass's OnField, skips bodies through OnSkipped, or hands raw bytes to Scan. Each subclass
 * steers this with Expect, End or Break. The PNG, GIF and JPEG walkers follow chunks, blocks and
 * segments, and the gzip walker inflates members with zlib and discards the output. TiffEnd
 * instead reads at offsets through a reader and returns the farthest end it can reach within a
 * limit.
 */
#include "carving/structure_walkers.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"

namespace keldrin::walkers {

// Checks a pending skip first, then scanning, then field collection. A field split across calls
// stays in field_ and is completed on the next call, because have_ survives between calls.
// position_ counts every consumed byte, so subclasses read it as the offset just past what they
// have seen.
WalkState StructureWalker::Feed(const uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  while (state_ == WalkState::kMore && i < n) {
    if (skip_ > 0) {
      // A skip can be longer than this call's bytes; the rest is skipped on later calls.
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(skip_, n - i));
      OnSkipped(data + i, k);
      i += k;
      position_ += k;
      skip_ -= k;
      continue;
    }
    if (scanning_) {
      // Scan may consume nothing when it turns scanning off; the next pass then reads that same
      // byte as a field.
      const std::size_t k = Scan(data + i, n - i);
      i += k;
      position_ += k;
      continue;
    }
    const std::size_t k = std::min(want_ - have_, n - i);
    std::memcpy(field_ + have_, data + i, k);
    have_ += k;
    i += k;
    position_ += k;
    // Only reached when the input ran out, so the partial field waits for the next Feed.
    if (have_ < want_) break;
    have_ = 0;
    state_ = OnField(field_);
  }
  return state_;
}

// Sets up the next step: the skip bytes are passed over and shown to OnSkipped, then the field is
// collected. The field size is kept between 1 and kMaxField, so a request is never empty and never
// larger than the field buffer.
void StructureWalker::Expect(std::size_t bytes, uint64_t skip) {
  want_ = std::clamp<std::size_t>(bytes, 1, kMaxField);
  have_ = 0;
  skip_ = skip;
}

// Records the exact end offset; Feed stops because the state is no longer kMore.
WalkState StructureWalker::End(uint64_t at) {
  end_ = at;
  state_ = WalkState::kEnded;
  return state_;
}

// Records the offset up to which the structure was sound, usually the start of the part that
// failed, for use as a partial size.
WalkState StructureWalker::Break(uint64_t sound) {
  end_ = sound;
  state_ = WalkState::kBroken;
  return state_;
}

namespace {

// Follows PNG chunks. Each 8-byte head gives the data length, and that data is skipped while the
// CRC-32 is extended over it; then the 4-byte CRC is checked. The walk ends just past IEND's CRC,
// and a bad head or CRC breaks at the start of that chunk.
class PngWalker final : public StructureWalker {
 public:
  PngWalker() { Expect(8); }

 private:
  enum class Next { kSignature, kChunkHead, kCrc };

  WalkState OnField(const uint8_t* f) override {
    switch (next_) {
      case Next::kSignature:
        if (std::memcmp(f, "\x89PNG\r\n\x1A\n", 8) != 0) return Break(0);
        next_ = Next::kChunkHead;
        Expect(8);
        return WalkState::kMore;
      case Next::kChunkHead: {
        // The head has just been read, so the chunk began 8 bytes back.
        chunk_start_ = position_ - 8;
        const uint32_t length = LoadBe32(f);
        const bool letters = std::all_of(f + 4, f + 8, [](uint8_t c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        // A length needing 32 bits, or a type that is not four ASCII letters, is taken as not a
        // chunk.
        if (length > 0x7FFFFFFFu || !letters) return Break(chunk_start_);
        last_ = std::memcmp(f + 4, "IEND", 4) == 0;
        // The CRC covers the type and the data but not the length; it starts here over the type,
        // and OnSkipped adds the data.
        crc_ = crc32(0, f + 4, 4);
        next_ = Next::kCrc;
        // Example: IHDR with length 13 skips 13 data bytes, then reads the 4-byte CRC.
        Expect(4, length);
        return WalkState::kMore;
      }
      case Next::kCrc:
        if (LoadBe32(f) != crc_) return Break(chunk_start_);
        // For an IEND head at offset p with no data, position_ is p + 12 here.
        if (last_) return End(position_);
        next_ = Next::kChunkHead;
        Expect(8);
        return WalkState::kMore;
    }
    return Break(chunk_start_);
  }

  void OnSkipped(const uint8_t* data, std::size_t n) override {
    crc_ = crc32(crc_, data, static_cast<uInt>(n));
  }

  Next next_ = Next::kSignature;
  uint64_t chunk_start_ = 0;
  unsigned long crc_ = 0;
  bool last_ = false;
};

// Follows GIF blocks after the 13-byte header. Colour tables are skipped, extensions and image
// data are read as length-prefixed sub-blocks ending in a zero byte, and the 0x3B trailer ends the
// file.
class GifWalker final : public StructureWalker {
 public:
  GifWalker() { Expect(13); }

 private:
  enum class Next { kHeader, kBlock, kExtensionLabel, kImageDescriptor, kCodeSize, kSubBlock };

  // Bit 7 flags a table of 2^(n+1) three-byte entries, where n is the low three bits; packed 0x87
  // gives 3 << 8 = 768 bytes.
  static uint64_t ColourTableBytes(uint8_t packed) {
    return (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
  }

  WalkState OnField(const uint8_t* f) override {
    switch (next_) {
      case Next::kHeader:
        if (std::memcmp(f, "GIF87a", 6) != 0 && std::memcmp(f, "GIF89a", 6) != 0) return Break(0);
        next_ = Next::kBlock;
        // f[10] is the packed byte of the screen descriptor that follows the six-byte signature.
        Expect(1, ColourTableBytes(f[10]));
        return WalkState::kMore;
      case Next::kBlock:
        block_start_ = position_ - 1;
        if (f[0] == 0x3B) return End(position_);
        if (f[0] == 0x21) {
          next_ = Next::kExtensionLabel;
          Expect(1);
        } else if (f[0] == 0x2C) {
          next_ = Next::kImageDescriptor;
          // The separator is already read; the nine bytes left of the descriptor end with its
          // packed byte, f[8].
          Expect(9);
        } else {
          return Break(block_start_);
        }
        return WalkState::kMore;
      case Next::kExtensionLabel:
        // The label is not checked; every extension is read as sub-blocks.
        next_ = Next::kSubBlock;
        Expect(1);
        return WalkState::kMore;
      case Next::kImageDescriptor:
        next_ = Next::kCodeSize;
        Expect(1, ColourTableBytes(f[8]));
        return WalkState::kMore;
      case Next::kCodeSize:
        // The minimum code size byte must be 1 to 12, or the walk breaks at the image's separator.
        if (f[0] < 1 || f[0] > 12) return Break(block_start_);
        next_ = Next::kSubBlock;
        Expect(1);
        return WalkState::kMore;
      case Next::kSubBlock:
        if (f[0] == 0) {
          next_ = Next::kBlock;
          Expect(1);
        } else {
          // Skips this sub-block's data, then reads the next size byte.
          Expect(1, f[0]);
        }
        return WalkState::kMore;
    }
    return Break(block_start_);
  }

  Next next_ = Next::kHeader;
  uint64_t block_start_ = 0;
};

// Follows JPEG markers from start-of-image. Segments with a length are skipped and markers without
// one are passed. After a start-of-scan header, the entropy-coded data is scanned until a real
// marker appears, and end-of-image ends the file just past itself.
class JpegWalker final : public StructureWalker {
 public:
  JpegWalker() { Expect(2); }

 private:
  enum class Next { kStart, kMarkerLead, kMarker, kLength };

  WalkState OnField(const uint8_t* f) override {
    switch (next_) {
      case Next::kStart:
        if (f[0] != 0xFF || f[1] != 0xD8) return Break(0);
        next_ = Next::kMarkerLead;
        Expect(1);
        return WalkState::kMore;
      case Next::kMarkerLead:
        segment_start_ = position_ - 1;
        if (f[0] != 0xFF) return Break(segment_start_);
        next_ = Next::kMarker;
        Expect(1);
        return WalkState::kMore;
      case Next::kMarker: {
        const uint8_t m = f[0];
        if (m == 0xFF) {  // fill byte
          Expect(1);
          return WalkState::kMore;
        }
        if (m == 0xD9) return End(position_);
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {  // no length follows
          next_ = Next::kMarkerLead;
          Expect(1);
          return WalkState::kMore;
        }
        // Bytes below 0xC0 and a second start-of-image are not accepted as segment markers.
        if (m < 0xC0 || m == 0xD8) return Break(segment_start_);
        marker_ = m;
        next_ = Next::kLength;
        Expect(2);
        return WalkState::kMore;
      }
      case Next::kLength: {
        const uint16_t length = LoadBe16(f);
        // The length counts its own two bytes, so the body is length - 2 bytes.
        if (length < 2) return Break(segment_start_);
        if (marker_ == 0xDA) {
          // Feed handles skip_ before scanning, so the scan header's body is passed over before
          // the entropy data is scanned.
          skip_ = length - 2u;
          scanning_ = true;
          pending_ff_ = false;
        } else {
          next_ = Next::kMarkerLead;
          Expect(1, length - 2u);
        }
        return WalkState::kMore;
      }
    }
    return Break(segment_start_);
  }

  // Entropy-coded data: FF 00 is a stuffed FF, FF D0 to FF D7 are restarts, FF FF is fill;
  // any other FF xx is the next marker.
  std::size_t Scan(const uint8_t* data, std::size_t n) override {
    // The FF was consumed on an earlier call, possibly at the end of the previous buffer, so
    // data[0] is the byte after it.
    if (pending_ff_) {
      const uint8_t b = data[0];
      if (b == 0xFF) return 1;
      pending_ff_ = false;
      if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) return 1;
      scanning_ = false;
      // position_ is data[0]'s offset, so the marker's FF is one byte back.
      segment_start_ = position_ - 1;
      next_ = Next::kMarker;
      Expect(1);
      // Returning 0 leaves the marker byte unread, so Feed collects it as the kMarker field.
      return 0;
    }
    const void* hit = std::memchr(data, 0xFF, n);
    if (hit == nullptr) return n;
    pending_ff_ = true;
    return static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data) + 1;
  }

  Next next_ = Next::kStart;
  uint8_t marker_ = 0;
  uint64_t segment_start_ = 0;
  bool pending_ff_ = false;
};

// Inflates gzip members only in Scan and throws the output away, to learn where each member and
// its trailer end. A member ending on a 512-byte boundary ends the file. Otherwise a member that
// follows at once is inflated too, and anything else ends the file at the last member's end.
class GzipWalker final : public StructureWalker {
 public:
  GzipWalker() : out_(kOutBytes) {
    // 16 + window bits: a gzip wrapper, whose trailer inflate checks itself.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    // No fields are ever read; every byte goes through Scan.
    scanning_ = true;
  }
  ~GzipWalker() override {
    if (ready_) inflateEnd(&stream_);
  }
  GzipWalker(const GzipWalker&) = delete;
  GzipWalker& operator=(const GzipWalker&) = delete;

 private:
  static constexpr std::size_t kOutBytes = 65536;

  WalkState OnField(const uint8_t*) override { return Break(0); }

  std::size_t Scan(const uint8_t* data, std::size_t n) override {
    // zlib could not be set up, so the walk breaks with nothing sound.
    if (!ready_) {
      Break(0);
      return n;
    }
    static constexpr uint8_t kMagic[3] = {0x1F, 0x8B, 0x08};
    std::size_t i = 0;
    while (i < n) {
      if (between_) {
        // A member that ended inside a 512-byte block and is followed at once by another: gzip
        // writes concatenated members so, while a file of its own would begin a sector.
        if (data[i] != kMagic[peeked_]) {
          // Bytes matched so far are consumed, but the end stays at the member's end.
          End(member_end_);
          return i;
        }
        ++i;
        // peeked_ survives between calls, so the magic may straddle two buffers.
        if (++peeked_ < sizeof kMagic) continue;
        between_ = false;
        peeked_ = 0;
        // The magic was already consumed from data, so it is fed to inflate from kMagic. total_in
        // then counts it and stays relative to member_start_.
        member_start_ = member_end_;
        inflateReset(&stream_);
        stream_.next_in = const_cast<Bytef*>(kMagic);
        stream_.avail_in = sizeof kMagic;
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        if (inflate(&stream_, Z_NO_FLUSH) != Z_OK) {
          Break(member_start_);
          return i;
        }
        continue;
      }
      stream_.next_in = const_cast<Bytef*>(data + i);
      stream_.avail_in = static_cast<uInt>(n - i);
      int result = Z_OK;
      // Each pass gives inflate a fresh output window; the output only lets inflate keep consuming
      // input.
      while (stream_.avail_in > 0 && result == Z_OK) {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        result = inflate(&stream_, Z_NO_FLUSH);
      }
      // inflate may stop before n at a member's end, leaving input unread.
      i = n - stream_.avail_in;
      if (result == Z_OK) continue;
      if (result == Z_STREAM_END) {
        // total_in counts this member's bytes since the last reset, trailer included. Example: a
        // member at 0 with total_in 1000 ends at 1000, and 1000 % 512 is 488, so the following
        // bytes are compared with the magic.
        member_end_ = member_start_ + stream_.total_in;
        if (member_end_ % 512 == 0) {
          End(member_end_);
          return i;
        }
        between_ = true;
        continue;
      }
      // A bad block, or a trailer whose CRC-32 or length disagrees with the data.
      Break(member_start_ + stream_.total_in);
      return i;
    }
    return i;
  }

  z_stream stream_{};
  std::vector<uint8_t> out_;
  bool ready_ = false;
  uint64_t member_start_ = 0;  // file offset where the member being inflated began
  uint64_t member_end_ = 0;
  bool between_ = false;  // a member ended; the bytes after it are being compared
  std::size_t peeked_ = 0;
};

}  // namespace

// Each factory returns a fresh walker, owned by the caller.
std::unique_ptr<StructureWalker> MakePngWalker() { return std::make_unique<PngWalker>(); }
std::unique_ptr<StructureWalker> MakeGifWalker() { return std::make_unique<GifWalker>(); }
std::unique_ptr<StructureWalker> MakeJpegWalker() { return std::make_unique<JpegWalker>(); }
std::unique_ptr<StructureWalker> MakeGzipWalker() { return std::make_unique<GzipWalker>(); }

namespace {

// Bytes per value of a TIFF field type. Types past the table give 0, which makes the entry count
// for nothing below.
uint64_t TypeBytes(uint16_t type) {
  static constexpr std::array<uint8_t, 19> kBytes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4,
                                                     8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < kBytes.size() ? kBytes[type] : 0;
}

}  // namespace

// Returns the largest end among the reachable directories, out-of-line values and strip, tile and
// thumbnail areas, counting only ends within limit. Returns nothing when the header, or the
// directory it points to, cannot be read. Example: one directory at 8 with 10 entries gives at
// least 8 + 2 + 124 = 134.
std::optional<uint64_t> TiffEnd(const ByteReader& read, uint64_t limit) {
  uint8_t header[8];
  if (!read(0, 8, header)) return std::nullopt;
  // 'M' means big-endian; any other first byte is read little-endian.
  const bool big = header[0] == 'M';
  auto u16 = [big](const uint8_t* p) -> uint32_t { return big ? LoadBe16(p) : LoadLe16(p); };
  auto u32 = [big](const uint8_t* p) -> uint32_t { return big ? LoadBe32(p) : LoadLe32(p); };

  // Directories reachable from the header, each walked once: a chain that loops back or a
  // pointer to a directory already seen adds nothing.
  constexpr std::size_t kMaxDirectories = 256;
  constexpr uint32_t kMaxValues = 1u << 20;
  constexpr std::size_t kValueChunk = 16384;
  // A stack seeded with the header's first-directory offset.
  std::vector<uint32_t> pending{u32(header + 4)};
  std::vector<uint32_t> seen;
  std::vector<uint8_t> directory;
  std::vector<uint8_t> chunk(kValueChunk);
  uint64_t end = 8;
  // Set only when the header's own directory is read in full.
  bool first_read = false;

  // The values of one entry, at most kMaxValues, as unsigned numbers.
  auto values = [&](const uint8_t* entry, std::vector<uint64_t>& out) {
    out.clear();
    const uint16_t type = static_cast<uint16_t>(u16(entry + 2));
    const uint32_t count = u32(entry + 4);
    // Only types 3, 4 and 13 yield values; other types leave out empty.
    const uint64_t each = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
    if (each == 0 || count == 0 || count > kMaxValues) return;
    auto take = [&](const uint8_t* p, std::size_t n) {
      // Takes whole values only; kValueChunk is a multiple of 4, so a chunk never splits a value.
      for (std::size_t i = 0; i + each <= n; i += each)
        out.push_back(each == 2 ? u16(p + i) : u32(p + i));
    };
    const uint64_t bytes = each * count;
    // Values of up to four bytes sit in the entry's own value field.
    if (bytes <= 4) {
      take(entry + 8, static_cast<std::size_t>(bytes));
      return;
    }
    const uint64_t at = u32(entry + 8);
    for (uint64_t done = 0; done < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kValueChunk, bytes - done));
      // A failed read keeps the values taken so far.
      if (!read(at + done, n, chunk.data())) return;
      take(chunk.data(), n);
      done += n;
    }
  };

  std::vector<uint64_t> list;
  while (!pending.empty() && seen.size() < kMaxDirectories) {
    const uint32_t at = pending.back();
    pending.pop_back();
    // An offset below 8 would point into the header.
    if (at < 8 || std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    uint8_t count_bytes[2];
    if (uint64_t{at} + 2 > limit || !read(at, 2, count_bytes)) continue;
    const uint32_t entries = u16(count_bytes);
    if (entries == 0) continue;
    // Twelve bytes per entry plus the four-byte next-directory offset.
    const std::size_t bytes = 12 * std::size_t{entries} + 4;
    if (uint64_t{at} + 2 + bytes > limit) continue;
    directory.resize(bytes);
    if (!read(uint64_t{at} + 2, bytes, directory.data())) continue;
    // seen holds a single offset only while the header's directory is being processed.
    if (seen.size() == 1) first_read = true;
    end = std::max<uint64_t>(end, uint64_t{at} + 2 + bytes);

    // Data areas: offsets and their byte counts (strips, tiles, the JPEG thumbnail).
    std::array<std::vector<uint64_t>, 3> offsets;
    std::array<std::vector<uint64_t>, 3> lengths;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* entry = directory.data() + 12 * std::size_t{i};
      const uint16_t tag = static_cast<uint16_t>(u16(entry));
      const uint64_t each = TypeBytes(static_cast<uint16_t>(u16(entry + 2)));
      if (each == 0) continue;
      const uint64_t value_bytes = each * u32(entry + 4);
      // Values over four bytes are stored elsewhere, and their area counts toward the end.
      if (value_bytes > 4) {
        const uint64_t value_end = uint64_t{u32(entry + 8)} + value_bytes;
        if (value_end <= limit) end = std::max(end, value_end);
      }
      switch (tag) {
        case 273:
          values(entry, offsets[0]);
          break;
        case 279:
          values(entry, lengths[0]);
          break;
        case 324:
          values(entry, offsets[1]);
          break;
        case 325:
          values(entry, lengths[1]);
          break;
        case 513:
          values(entry, offsets[2]);
          break;
        case 514:
          values(entry, lengths[2]);
          break;
        case 330:    // sub-directories
        case 34665:  // Exif
        case 34853:  // GPS
        case 40965:  // interoperability
          values(entry, list);
          for (uint64_t v : list) {
            if (pending.size() < kMaxDirectories) pending.push_back(static_cast<uint32_t>(v));
          }
          break;
        default:
          break;
      }
    }
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      // An offset without a matching byte count, or a count without an offset, is ignored.
      const std::size_t n = std::min(offsets[k].size(), lengths[k].size());
      for (std::size_t i = 0; i < n; ++i) {
        const uint64_t area_end = offsets[k][i] + lengths[k][i];
        if (area_end <= limit) end = std::max(end, area_end);
      }
    }
    const uint32_t next = u32(directory.data() + 12 * std::size_t{entries});
    // Pushed last, so the next directory in the chain is popped before this directory's
    // sub-directories. The kMaxDirectories cap counts both kinds.
    if (next != 0) pending.push_back(next);
  }
  if (!first_read) return std::nullopt;
  return end;
}

}  // namespace keldrin::walkers
