// Archives and compressed streams: xz, bzip2, tar and Zstandard.
#include <algorithm>

#include "carving/format_util.h"

namespace keldrin::formats {
namespace {

using namespace std::string_view_literals;
namespace tc = type_codes;

// ---- xz ----------------------------------------------------------------------------------------

constexpr std::string_view kXzMagic =
    "\xFD"
    "7zXZ\x00"sv;
constexpr std::size_t kXzHeader = 12;
constexpr std::size_t kXzFooter = 12;

bool XzHeaderValid(const uint8_t* h) {
  if (std::memcmp(h, kXzMagic.data(), kXzMagic.size()) != 0) return false;
  const uint8_t check = h[7] & 0x0F;
  if (h[6] != 0 || (h[7] & 0xF0) != 0) return false;
  if (check != 0 && check != 1 && check != 4 && check != 10) return false;
  return Crc32(h + 6, 2) == LoadLe32(h + 8);
}

// CRC-32 of n bytes of the file from offset, read in pieces.
std::optional<uint32_t> CrcOf(FileReader& reader, uint64_t offset, uint64_t n) {
  uint32_t crc = 0;
  while (n > 0) {
    std::span<const uint8_t> part = reader.From(offset);
    if (part.empty()) return std::nullopt;
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(part.size(), n));
    crc = Crc32(part.data(), take, crc);
    offset += take;
    n -= take;
  }
  return crc;
}

// A multibyte integer of the xz index; nothing when it runs past end.
std::optional<uint64_t> ReadVli(FileReader& reader, uint64_t& at, uint64_t end) {
  uint64_t value = 0;
  for (int i = 0; i < 9 && at < end; ++i) {
    const uint8_t* p = reader.At(at++, 1);
    if (p == nullptr) return std::nullopt;
    value |= uint64_t{*p & 0x7Fu} << (7 * i);
    if ((*p & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Whether a stream footer at footer closes the stream that starts at stream: its CRC, its flags
// equal to the header's, and an index before it whose CRC holds and whose blocks fill exactly
// the bytes between the stream header and the index.
bool XzFooterCloses(FileReader& reader, uint64_t stream, uint64_t footer, const uint8_t flags[2]) {
  const uint8_t* f = reader.At(footer, kXzFooter);
  if (f == nullptr || f[8] != flags[0] || f[9] != flags[1]) return false;
  if (Crc32(f + 4, 6) != LoadLe32(f)) return false;
  const uint64_t index_bytes = (uint64_t{LoadLe32(f + 4)} + 1) * 4;
  if (footer < stream + kXzHeader + index_bytes) return false;
  const uint64_t index = footer - index_bytes;
  const uint8_t* indicator = reader.At(index, 1);
  if (indicator == nullptr || *indicator != 0) return false;
  const std::optional<uint32_t> crc = CrcOf(reader, index, index_bytes - 4);
  const uint8_t* stored = reader.At(footer - 4, 4);
  if (!crc || stored == nullptr || *crc != LoadLe32(stored)) return false;
  uint64_t at = index + 1;
  const std::optional<uint64_t> records = ReadVli(reader, at, footer - 4);
  if (!records) return false;
  uint64_t blocks = 0;
  for (uint64_t r = 0; r < *records; ++r) {
    const std::optional<uint64_t> unpadded = ReadVli(reader, at, footer - 4);
    if (!unpadded || !ReadVli(reader, at, footer - 4)) return false;
    blocks += (*unpadded + 3) & ~uint64_t{3};
  }
  return stream + kXzHeader + blocks == index;
}

// ---- bzip2 -------------------------------------------------------------------------------------

constexpr uint64_t kBzBlockMagic = 0x314159265359ull;
constexpr uint64_t kBzEndMagic = 0x177245385090ull;
constexpr uint64_t kMagicMask = 0xFFFFFFFFFFFFull;

bool Bzip2StreamStart(const uint8_t* h) {
  return h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9';
}

// ---- tar ---------------------------------------------------------------------------------------

constexpr std::size_t kTarBlock = 512;
constexpr uint64_t kTarRecord = 10240;  // what archivers pad the archive to

std::optional<uint64_t> TarNumber(const uint8_t* field, std::size_t n) {
  if (field[0] & 0x80) {  // base-256 for large values
    uint64_t v = field[0] & 0x7F;
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
    v = v * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < n; ++i) {
    if (field[i] != 0 && field[i] != ' ') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return v;
}

bool TarHeaderValid(const uint8_t* h) {
  const std::optional<uint64_t> stored = TarNumber(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored && TarNumber(h + 124, 12).has_value();
}

bool AllZero(const uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
}

// ---- zstd --------------------------------------------------------------------------------------

constexpr uint32_t kZstdMagic = 0xFD2FB528u;
constexpr uint32_t kBlockMax = 128 * 1024;

bool IsSkippableFrame(uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

// Bytes of a Zstandard frame header (magic included), or nothing when its descriptor is invalid.
std::optional<std::size_t> ZstdFrameHeader(const uint8_t* h) {
  const uint8_t descriptor = h[4];
  if (descriptor & 0x08) return std::nullopt;  // reserved bit
  const bool single = (descriptor >> 5) & 1;
  static constexpr std::size_t kDict[4] = {0, 1, 2, 4};
  static constexpr std::size_t kSize[4] = {0, 2, 4, 8};
  std::size_t size = kSize[descriptor >> 6];
  if (size == 0 && single) size = 1;
  return 5 + (single ? 0 : 1) + kDict[descriptor & 3] + size;
}

}  // namespace

// ---- xz ----------------------------------------------------------------------------------------

TypeCode Xz(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < kXzHeader + 1 || !XzHeaderValid(b)) return NoMatch;
  // A block header gives its size in the first byte; 0 is the index of an empty stream.
  return tc::kXz;
}

uint64_t WalkXz(FileReader& reader) {
  uint64_t stream = 0;
  for (;;) {
    const uint8_t* h = reader.At(stream, kXzHeader);
    if (h == nullptr || !XzHeaderValid(h)) return stream == 0 ? reader.Limit() : stream;
    const uint8_t flags[2] = {h[6], h[7]};
    // The footer ends with "YZ" at a multiple of four bytes plus 10; the first one whose CRC,
    // index and block sizes all agree closes the stream.
    uint64_t end = 0;
    uint64_t at = stream + kXzHeader;
    while (end == 0 && at < reader.Limit()) {
      std::span<const uint8_t> part = reader.From(at);
      if (part.empty()) return reader.Limit();
      const void* y = std::memchr(part.data(), 'Y', part.size());
      if (y == nullptr) {
        at += part.size();
        continue;
      }
      const uint64_t pos =
          at + static_cast<std::size_t>(static_cast<const uint8_t*>(y) - part.data());
      // The checks below move the reader's window: the search goes on from the offset.
      at = pos + 1;
      if ((pos - stream) % 4 != 2 || pos < stream + kXzHeader + 10) continue;
      const uint8_t* z = reader.At(pos + 1, 1);
      if (z == nullptr || *z != 'Z') continue;
      if (XzFooterCloses(reader, stream, pos - 10, flags)) end = pos - 10 + kXzFooter;
    }
    if (end == 0) return reader.Limit();
    reader.Vouch(end);  // the index and the footer account for every byte of the stream
    // Only a stream that follows at once belongs to the same file: after stream padding, a
    // stream at a sector start is more likely the next file.
    const uint8_t* more = reader.At(end, kXzHeader);
    if (more == nullptr || !XzHeaderValid(more)) return end;
    stream = end;
  }
}

uint64_t XzSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kArchiveCap);
  return std::max<uint64_t>(reader.CutAtNextFile(WalkXz(reader)), 1);
}

// ---- bzip2 -------------------------------------------------------------------------------------

TypeCode Bzip2(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 14 || !Bzip2StreamStart(b)) return NoMatch;
  uint64_t magic = 0;
  for (int i = 4; i < 10; ++i) magic = (magic << 8) | b[i];
  return magic == kBzBlockMagic || magic == kBzEndMagic ? tc::kBzip2 : NoMatch;
}

uint64_t WalkBzip2(FileReader& reader) {
  uint64_t stream = 0;
  for (;;) {
    const uint8_t* h = reader.At(stream, 4);
    if (h == nullptr || !Bzip2StreamStart(h)) return stream == 0 ? reader.Limit() : stream;
    // The stream is bit-aligned: every block starts with its magic and its CRC, the stream ends
    // with the end magic and the CRC combined from the blocks' CRCs, padded to a byte.
    // Bit positions count from the start of the part being read; a pending CRC may begin a
    // few bits before it (negative).
    uint64_t bits = 0;  // the last 64 bits read: enough for a 48-bit magic 7 bits back
    int64_t bits_read = 0;
    uint32_t combined = 0;
    std::optional<int64_t> block_crc_at;  // where a block's CRC begins
    std::optional<int64_t> end_crc_at;    // where the stream's combined CRC begins
    uint64_t end = 0;
    uint64_t at = stream + 4;
    while (end == 0 && at < reader.Limit()) {
      std::span<const uint8_t> part = reader.From(at);
      if (part.empty()) return reader.Limit();
      for (std::size_t i = 0; i < part.size(); ++i) {
        bits = (bits << 8) | part[i];
        bits_read += 8;
        const auto take32 = [&](int64_t from) {
          return static_cast<uint32_t>(bits >> (bits_read - from - 32));
        };
        if (block_crc_at && bits_read >= *block_crc_at + 32) {
          const uint32_t crc = take32(*block_crc_at);
          combined = ((combined << 1) | (combined >> 31)) ^ crc;
          block_crc_at.reset();
        }
        if (end_crc_at && bits_read >= *end_crc_at + 32) {
          const uint32_t stored = take32(*end_crc_at);
          const int64_t end_bits = *end_crc_at + 32;
          end_crc_at.reset();
          if (stored == combined) {
            end = at + static_cast<uint64_t>((end_bits + 7) / 8);
            break;
          }
        }
        const uint64_t w = static_cast<uint64_t>(bits);
        for (int k = 0; k < 8; ++k) {
          const uint64_t candidate = (w >> k) & kMagicMask;
          if (candidate == kBzBlockMagic && !block_crc_at) {
            block_crc_at = bits_read - k;
          } else if (candidate == kBzEndMagic && !end_crc_at) {
            end_crc_at = bits_read - k;
          }
        }
      }
      if (end == 0) {
        const int64_t consumed = static_cast<int64_t>(part.size()) * 8;
        if (block_crc_at) *block_crc_at -= consumed;
        if (end_crc_at) *end_crc_at -= consumed;
        bits_read -= consumed;
        at += part.size();
      }
    }
    if (end == 0) return reader.Limit();
    reader.Vouch(end);  // the combined CRC of the blocks holds
    const uint8_t* more = reader.At(end, 10);
    if (more == nullptr || !Bzip2StreamStart(more)) return end;
    stream = end;
  }
}

uint64_t Bzip2Size(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kArchiveCap);
  return std::max<uint64_t>(reader.CutAtNextFile(WalkBzip2(reader)), 1);
}

// ---- tar ---------------------------------------------------------------------------------------

TypeCode Tar(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < kTarBlock) return NoMatch;
  if (!Has(b, n, 257, "ustar"sv) || b[0] == 0) return NoMatch;
  return TarHeaderValid(b) ? tc::kTar : NoMatch;
}

uint64_t WalkTar(FileReader& reader) {
  uint64_t at = 0;
  while (at < reader.Limit()) {
    const uint8_t* h = reader.At(at, kTarBlock);
    if (h == nullptr) return reader.Limit();
    if (AllZero(h, kTarBlock)) {
      const uint8_t* second = reader.At(at + kTarBlock, kTarBlock);
      if (second == nullptr) return reader.Limit();
      if (!AllZero(second, kTarBlock)) return at;
      uint64_t end = at + 2 * kTarBlock;
      // Archivers fill the last record with zeros; take them while they are there.
      while (end % kTarRecord != 0) {
        const uint8_t* pad = reader.At(end, kTarBlock);
        if (pad == nullptr || !AllZero(pad, kTarBlock)) break;
        end += kTarBlock;
      }
      return end % kTarRecord == 0 ? end : at + 2 * kTarBlock;
    }
    if (!TarHeaderValid(h)) return at;
    const uint8_t type = h[156];
    uint64_t size = TarNumber(h + 124, 12).value_or(0);
    // Links, devices, folders and FIFOs carry no data whatever their size field says.
    if (type >= '1' && type <= '6') size = 0;
    const uint64_t data = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
    // The header's checksum holds its size: the member's data is the archive's, whatever
    // files it holds.
    reader.Vouch(at + kTarBlock + data);
    if (data > reader.Limit() - at - kTarBlock) return reader.Limit();
    at += kTarBlock + data;
  }
  return reader.Limit();
}

uint64_t TarSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kArchiveCap);
  return std::max<uint64_t>(reader.CutAtNextFile(WalkTar(reader)), 1);
}

// ---- zstd --------------------------------------------------------------------------------------

TypeCode Zstd(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 18 || LoadLe32(b) != kZstdMagic) return NoMatch;
  const std::optional<std::size_t> header = ZstdFrameHeader(b);
  if (!header || *header + 3 > n) return NoMatch;
  const uint32_t block = LoadLe32(b + *header) & 0xFFFFFF;
  const uint32_t type = (block >> 1) & 3;
  const uint32_t size = block >> 3;
  if (type == 3 || (type != 1 && size > kBlockMax)) return NoMatch;
  return tc::kZstd;
}

uint64_t WalkZstd(FileReader& reader) {
  uint64_t at = 0;
  int frames = 0;
  while (at < reader.Limit()) {
    const uint8_t* m = reader.At(at, std::min<uint64_t>(8, reader.Limit() - at));
    if (m == nullptr) return reader.Limit();
    if (reader.Limit() - at < 8) return at;
    const uint32_t magic = LoadLe32(m);
    if (IsSkippableFrame(magic) && frames > 0) {
      const uint64_t skip = 8 + uint64_t{LoadLe32(m + 4)};
      if (skip > reader.Limit() - at) return reader.Limit();
      at += skip;
      continue;
    }
    if (magic != kZstdMagic) return at;
    const uint8_t* h = reader.At(at, 5);
    if (h == nullptr) return reader.Limit();
    const bool checksum = (h[4] >> 2) & 1;
    const std::optional<std::size_t> header = ZstdFrameHeader(h);
    if (!header) return at;
    at += *header;
    for (;;) {
      const uint8_t* b = reader.At(at, 3);
      if (b == nullptr) return reader.Limit();
      const uint32_t block = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16);
      const bool last = block & 1;
      const uint32_t type = (block >> 1) & 3;
      const uint32_t size = block >> 3;
      // A broken block ends what can be trusted of the frame.
      if (type == 3 || (type != 1 && size > kBlockMax)) return at;
      const uint64_t content = type == 1 ? 1 : size;
      if (3 + content > reader.Limit() - at) return reader.Limit();
      at += 3 + content;
      if (last) break;
    }
    if (checksum) {
      if (reader.Limit() - at < 4) return reader.Limit();
      at += 4;
    }
    ++frames;
  }
  return reader.Limit();
}

uint64_t ZstdSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kArchiveCap);
  return std::max<uint64_t>(reader.CutAtNextFile(WalkZstd(reader)), 1);
}

}  // namespace keldrin::formats
