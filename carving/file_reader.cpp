/*
 * Checksum helpers and a bounded reader over a candidate file's bytes. The CRC routines run on
 * lookup tables built at compile time. FileReader serves an offset from the header bytes the
 * caller holds when the span fits there, otherwise from a 64 KiB window it refills from the
 * context's sector source, and never past limit_, which the constructor clips to the medium's end
 * and the search end. Each refill reports progress through the context's callback; a nonzero
 * answer cancels the reader and every later load fails. IsBoundary and CutAtNextFile rewrite
 * context fields for the boundary test and restore them afterwards.
 */
#include <algorithm>
#include <array>

#include "carving/formats.h"

namespace keldrin {
namespace {

// Size of the refill window and also the largest sector unit the reader accepts, since one window
// must hold at least one whole sector.
constexpr std::size_t kWindowBytes = 65536;

// Fills one entry per byte value from the generator; being constexpr, every table below exists at
// compile time.
template <typename Make>
constexpr std::array<uint32_t, 256> MakeTable(Make make) {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) table[i] = make(i);
  return table;
}

// Least-significant-bit-first table: the byte sits in the low bits and shifts right eight times.
constexpr auto kCrc32Table = MakeTable([](uint32_t i) {
  uint32_t c = i;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
});

// Most-significant-bit-first table: the byte enters at the top of the 32-bit register and shifts
// left.
constexpr auto kOggTable = MakeTable([](uint32_t i) {
  uint32_t c = i << 24;
  for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  return c;
});

// The Ogg CRC eight bytes at a time: table k gives a byte's effect k bytes further on, so the
// eight lookups do not wait for each other.
constexpr std::array<std::array<uint32_t, 256>, 8> kOggSlices = [] {
  // Slice 0 is the plain table; slice k is slice k-1 pushed through one more zero byte, shifting
  // left 8 and folding the top byte back through the plain table.
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = kOggTable;
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i)
      t[k][i] = (t[k - 1][i] << 8) ^ kOggTable[t[k - 1][i] >> 24];
  }
  return t;
}();

// Built in 32 bits, so the mask keeps only the 16-bit remainder.
constexpr auto kCrc16Table = MakeTable([](uint32_t i) {
  uint32_t c = i << 8;
  for (int k = 0; k < 8; ++k) c = (c & 0x8000u) ? (c << 1) ^ 0x8005u : c << 1;
  return c & 0xFFFFu;
});

}  // namespace

// crc is the value a previous call returned, or 0 to start; inverting on entry and on exit lets
// Crc32(b, Crc32(a)) equal the CRC of a followed by b.
uint32_t Crc32(const uint8_t* data, std::size_t n, uint32_t crc) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// There is no inversion here, so the caller's start value enters the register as given and a
// returned value chains straight into the next call.
uint32_t OggCrc(const uint8_t* data, std::size_t n, uint32_t crc) {
  const auto& t = kOggSlices;
  std::size_t i = 0;
  // The first four bytes are folded into the register, and the resulting word goes through slices
  // 7 to 4 because 7 to 4 bytes follow it in the block; bytes 4 to 7 are looked up on their own.
  for (; i + 8 <= n; i += 8) {
    const uint8_t* b = data + i;
    const uint32_t a =
        crc ^ ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
          t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
  }
  // The last 0 to 7 bytes go one at a time through the plain table.
  for (; i < n; ++i) crc = (crc << 8) ^ kOggTable[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Bitwise with no table, and it starts from 0 on every call, so unlike the others it cannot
// continue an earlier value.
uint8_t FlacCrc8(const uint8_t* data, std::size_t n) {
  uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : crc << 1;
  }
  return crc;
}

// One byte's step; the caller carries crc from byte to byte.
uint16_t FlacCrc16Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFF]);
}

// A null head forces head_length_ to 0, so At and From never read through it; progress_ starts at
// the scan's done count, so reports continue that count.
FileReader::FileReader(DetectorContext& context, const uint8_t* head, std::size_t head_length,
                       uint64_t limit)
    : context_(context), head_(head), head_length_(head == nullptr ? 0 : head_length) {
  context_.last_callback_result = 0;
  progress_ = context_.done;
  const uint32_t unit = context_.unit;
  uint64_t readable = head_length_;
  // The medium bound applies only with a source and a usable unit; readable becomes the bytes from
  // candidate_start to the medium's end when that exceeds the head.
  if (context_.source != nullptr && unit != 0 && unit <= kWindowBytes) {
    const SectorSource& source = *context_.source;
    uint64_t medium_bytes = 0;
    // On overflow the size saturates, so an absurd sector count cannot wrap into a small medium.
    if (__builtin_mul_overflow(source.TotalSectors(), uint64_t{source.NativeSectorSize()},
                               &medium_bytes)) {
      medium_bytes = UINT64_MAX;
    }
    // The medium is counted in units of `unit`, which may differ from the native size. For
    // example, 1000 native sectors of 4096 bytes at unit 512 give 8000; a candidate at 7990 leaves
    // 10 × 512 = 5120 readable bytes.
    const uint64_t sectors = medium_bytes / unit;
    if (context_.candidate_start < sectors) {
      readable = std::max(readable, (sectors - context_.candidate_start) * unit);
    }
  }
  // Example: search end 100, start 98, unit 512 allows 1024 bytes, but never fewer than the head
  // already holds.
  if (context_.search_end_sector != UINT64_MAX && unit != 0 && unit <= kWindowBytes) {
    const uint64_t end = context_.search_end_sector;
    const uint64_t allowed =
        end > context_.candidate_start ? (end - context_.candidate_start) * uint64_t{unit} : 0;
    // The header sector itself is always the file's.
    readable = std::min(readable, std::max<uint64_t>(allowed, head_length_));
  }
  limit_ = std::min(limit, readable);
}

// The window starts at the sector that holds offset, so window_start_ is always a multiple of
// unit. It fails after a cancel, without a source, or with an unusable unit.
bool FileReader::Load(uint64_t offset) {
  const uint32_t unit = context_.unit;
  if (cancelled_ || context_.source == nullptr || unit == 0 || unit > kWindowBytes) return false;
  if (window_.size() < kWindowBytes) window_.resize(kWindowBytes);
  const uint64_t first = offset / unit;
  // Rounding up lets a partial last sector be read, and window_bytes_ is trimmed back to limit_.
  // Example: limit 1300, unit 512 gives 3 sectors; loading offset 1100 sets first 2, window_start_
  // 1024 and window_bytes_ min(512, 276) = 276.
  const uint64_t limit_sectors = (limit_ + unit - 1) / unit;
  if (first >= limit_sectors) return false;
  const uint64_t count = std::min<uint64_t>(kWindowBytes / unit, limit_sectors - first);
  uint64_t got = 0;
  context_.source->ReadSectors(count, context_.candidate_start + first, unit, window_.data(), &got);
  got = std::min(got, count);
  window_start_ = first * unit;
  window_bytes_ = static_cast<std::size_t>(
      std::min<uint64_t>(got * unit, limit_ > window_start_ ? limit_ - window_start_ : 0));
  // The window fields are set before this return, so a read of nothing leaves an empty window.
  if (got == 0) return false;
  progress_ += got;
  if (context_.scan_progress != nullptr) {
    // The value reported is 10 plus the percentage of total done so far, where progress_ also
    // counts sectors read ahead.
    int32_t step = 10;
    if (context_.total != 0) step += static_cast<int32_t>(progress_ * 100 / context_.total);
    context_.last_callback_result =
        context_.scan_progress(context_.user_data, step, context_.scale, context_.seconds_left,
                               progress_, context_.total, context_.found, 0);
    // Any nonzero answer cancels. The window is emptied so At and From yield nothing more, and
    // last_callback_result keeps the answer for the caller.
    if (context_.last_callback_result != 0) {
      cancelled_ = true;
      window_bytes_ = 0;
      return false;
    }
  }
  return true;
}

const uint8_t* FileReader::At(uint64_t offset, std::size_t n) {
  // Returns n contiguous bytes or null. Written as limit_ - offset < n, so offset + n cannot
  // overflow.
  if (n == 0 || n > kMaxSpan || offset > limit_ || limit_ - offset < n) return nullptr;
  // The head is used only when the whole span lies inside it; a span crossing its end is read from
  // the medium through the window.
  if (offset < head_length_ && head_length_ - offset >= n) return head_ + offset;
  const bool held = window_bytes_ != 0 && offset >= window_start_ &&
                    offset - window_start_ <= window_bytes_ &&
                    window_bytes_ - (offset - window_start_) >= n;
  if (!held) {
    if (!Load(offset)) return nullptr;
    // Even after a load, a short read or the limit can leave the window without n bytes at offset.
    if (offset - window_start_ > window_bytes_ || window_bytes_ - (offset - window_start_) < n) {
      return nullptr;
    }
  }
  return window_.data() + (offset - window_start_);
}

// Returns all contiguous bytes from offset: the rest of the head up to limit_, or else the rest of
// the window, which may end before the file does.
std::span<const uint8_t> FileReader::From(uint64_t offset) {
  if (offset >= limit_) return {};
  if (offset < head_length_) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>(head_length_, limit_) - offset);
    return {head_ + offset, n};
  }
  const bool held =
      window_bytes_ != 0 && offset >= window_start_ && offset - window_start_ < window_bytes_;
  if (!held && !Load(offset)) return {};
  if (offset - window_start_ >= window_bytes_) return {};
  const std::size_t at = static_cast<std::size_t>(offset - window_start_);
  return {window_.data() + at, window_bytes_ - at};
}

// sector_index counts from the candidate's start. An unreadable sector is not a boundary.
bool FileReader::IsBoundary(uint64_t sector_index) {
  const uint32_t unit = context_.unit;
  const uint64_t offset = sector_index * unit;
  const uint8_t* sector = At(offset, unit);
  if (sector == nullptr) return false;
  // The test raises the current sector before it looks; matchers that read the medium then
  // read around this sector.
  const uint64_t saved = context_.current_sector;
  context_.current_sector = context_.candidate_start + sector_index - 1;
  const bool boundary = IsBoundarySector(context_, sector, unit);
  context_.current_sector = saved;
  return boundary;
}

// Scans whole sectors from the first one wholly past vouched_, and never the header sector 0, up
// to the one holding byte end-1. It returns the byte offset of the first sector that starts a file
// and marks the size incomplete; otherwise it returns end. Example: vouched_ 1000, unit 512, end
// 5000 tests sectors 2 to 9.
uint64_t FileReader::CutAtNextFile(uint64_t end) {
  const uint32_t unit = context_.unit;
  if (unit == 0 || unit > kWindowBytes || cancelled_) return end;
  const uint64_t saved_start = context_.candidate_start;
  const uint64_t saved_current = context_.current_sector;
  // The flags are saved because the boundary test may change them.
  const bool saved_stream = context_.StreamFlag;
  const bool saved_timecode = context_.TimecodeFlag;
  uint64_t answer = end;
  for (uint64_t s = std::max<uint64_t>((vouched_ + unit - 1) / unit, 1);
       s < end / unit + (end % unit != 0); ++s) {
    const uint8_t* sector = At(s * unit, unit);
    // The scan stops at the first unreadable sector, and end is kept.
    if (sector == nullptr) break;
    // Tested as a file's first sector, so that the formats that only start files (a run of
    // audio frames) count too; the test raises the current sector before it looks.
    context_.candidate_start = saved_start + s;
    context_.current_sector = saved_start + s - 1;
    const bool boundary = IsBoundarySector(context_, sector, unit);
    // candidate_start is restored after each test, while current_sector and the flags are restored
    // after the loop.
    context_.candidate_start = saved_start;
    if (boundary) {
      answer = s * unit;
      context_.size_incomplete = true;
      break;
    }
  }
  context_.current_sector = saved_current;
  context_.StreamFlag = saved_stream;
  context_.TimecodeFlag = saved_timecode;
  return answer;
}

}  // namespace keldrin
