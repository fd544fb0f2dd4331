#include "carving/size_finders.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "base/byte_order.h"
#include "carving/format_util.h"
#include "carving/structure_walkers.h"

namespace keldrin {
namespace {

uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

// Whether n bytes at off lie inside a buffer of length bytes, without off + n wrapping.
bool Fits(std::size_t length, std::size_t off, std::size_t n) {
  return off <= length && length - off >= n;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
  uint64_t rest = value % unit;
  return rest == 0 ? value : value + (unit - rest);
}

using namespace std::string_view_literals;

constexpr std::string_view kRealMediaIndex =
    "INDX\x00\x00\x00\x14\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00"sv;
constexpr std::string_view kEncoderNote = "freeIsoMedia File Produced"sv;
constexpr std::string_view kMpegSequenceEnd = "\x00\x00\x01\xB7"sv;
constexpr std::string_view kMpegProgramEnd = "\x00\x00\x01\xB9"sv;
constexpr std::string_view kApeTag = "APETAGEX\xD0\x07"sv;
constexpr std::string_view kPdfEof = "%%EOF"sv;
constexpr std::string_view kPdfTrailer = "trailer"sv;
constexpr std::string_view kSevenZipEnd = "\x00\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05\x5D"sv;
constexpr std::string_view kRarEnd = "\xC4\x3D\x7B\x00\x40\x07\x00"sv;
constexpr std::string_view kCompoundObjectStream = "\x01\x00\xFE\xFF\x03\x0A"sv;
// "Microsoft Office Word " followed by the GBK text for "document".
constexpr std::string_view kWordUserType = "Microsoft Office Word \xCE\xC4\xB5\xB5"sv;
constexpr std::string_view kAsfFileProperties =
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"sv;

// Sectors of unit bytes on the medium; the source counts in its own native sectors.
uint64_t MediumSectors(const SectorSource& source, uint32_t unit) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(source.TotalSectors(), uint64_t{source.NativeSectorSize()}, &bytes)) {
    return UINT64_MAX / unit;
  }
  return bytes / unit;
}

// One piece of a look-ahead: got sectors read into the scratch buffer.
struct Piece {
  const uint8_t* data;
  std::size_t bytes;                    // got × unit
  uint64_t base;                        // offset of data[0] from the file's first byte
  std::optional<std::size_t> boundary;  // bytes before the first boundary sector, if any
  // Bytes that still belong to the file being sized.
  std::size_t Own() const { return boundary.value_or(bytes); }
};

// The shared look-ahead loop. rule(piece) may end the finder with an answer; otherwise the loop
// goes on until a boundary sector, the limit, the end of the medium, a failed read or a
// callback stop, and the answer is the size reached (or *candidate_end when it is set and
// smaller).
template <typename Rule>
uint64_t LookAhead(DetectorContext& context, uint64_t limit, StreamHeaders stream_headers,
                   const uint64_t* candidate_end, Rule&& rule) {
  const uint32_t unit = context.unit;
  context.last_callback_result = 0;
  if (unit == 0 || unit > kScratchBytes || context.source == nullptr) return unit;
  std::span<uint8_t> scratch = context.Scratch();
  if (scratch.size() < unit) return unit;
  SectorSource& source = *context.source;
  const uint64_t start = context.candidate_start;
  const uint64_t piece_max = scratch.size() / unit;
  const uint64_t medium_sectors = MediumSectors(source, unit);

  uint64_t size = unit;
  uint64_t base = unit;
  uint64_t allowance = limit / unit;
  uint64_t read = 0;
  uint64_t progress = context.done;
  while (allowance > 0) {
    if (start >= medium_sectors || medium_sectors - start - 1 <= read) break;
    const uint64_t first = start + 1 + read;
    // A piece never runs past the end of the medium, so a file that ends there keeps its tail.
    const uint64_t count = std::min({piece_max, allowance, medium_sectors - first});
    uint64_t got = 0;
    int32_t status = source.ReadSectors(count, first, unit, scratch.data(), &got);
    got = std::min(got, count);
    if (got == 0) break;

    progress += got;
    if (context.scan_progress != nullptr) {
      int32_t step = 10;
      if (context.total != 0) step += static_cast<int32_t>(progress * 100 / context.total);
      context.last_callback_result =
          context.scan_progress(context.user_data, step, context.scale, context.seconds_left,
                                progress, context.total, context.found, 0);
      if (context.last_callback_result != 0) break;
    }

    Piece piece{scratch.data(), static_cast<std::size_t>(got * unit), base, std::nullopt};
    for (uint64_t i = 0; i < got; ++i) {
      // The boundary test raises the current sector before it looks, so it names this one.
      context.current_sector = first + i - 1;
      if (IsBoundarySector(context, piece.data + i * unit, unit, stream_headers)) {
        piece.boundary = static_cast<std::size_t>(i * unit);
        break;
      }
    }
    // No end rule looks past the next file's header.
    Piece own = piece;
    own.bytes = piece.Own();
    if (std::optional<uint64_t> answer = rule(own)) return *answer;
    if (piece.boundary) {
      size += *piece.boundary;
      break;
    }
    size += piece.bytes;
    base += piece.bytes;
    read += got;
    allowance -= got;
    if (status != 0) break;  // the rest of the range could not be read
  }
  if (candidate_end != nullptr && *candidate_end != 0 && *candidate_end < size) {
    return *candidate_end;
  }
  return size;
}

// Formats made of consecutive records that announce their own lengths (chunks, atoms, tags,
// frames) end where the records end. A walk reads each record's header wherever it lies, in the
// header sector or in a later piece, assembled across a piece edge, and skips the record body
// unread. The format's step tells from a header where the next record starts.
enum class WalkVerdict {
  kNext,     // another record follows at next
  kLast,     // this record is the file's last; the file ends at next
  kEndHere,  // no record starts here: the file ended before it
  kGiveUp,   // the structure does not say where the file ends
};
struct WalkStep {
  WalkVerdict verdict;
  uint64_t next = 0;
};

template <typename Step>
class RecordWalk {
 public:
  static constexpr std::size_t kMaxHeader = 100;

  RecordWalk(uint64_t first, std::size_t header_bytes, Step step)
      : start_(first), next_(first), header_bytes_(header_bytes), step_(std::move(step)) {}

  // Feeds the file's bytes [base, base + n), in order. Gives the file's end once the walk has
  // ended and reading has reached that end.
  std::optional<uint64_t> Feed(const uint8_t* data, uint64_t base, uint64_t n) {
    while (state_ == State::kWalking) {
      const uint64_t want = next_ + have_;
      if (want < base || want - base >= n) break;
      const std::size_t take =
          static_cast<std::size_t>(std::min<uint64_t>(header_bytes_ - have_, base + n - want));
      std::memcpy(header_ + have_, data + (want - base), take);
      have_ += take;
      if (have_ < header_bytes_) break;
      have_ = 0;
      const WalkStep step = step_(header_, next_);
      switch (step.verdict) {
        case WalkVerdict::kNext:
          // Every record moves the walk forward, so a zero length cannot loop.
          if (step.next <= next_) {
            Finish(next_);
          } else {
            next_ = step.next;
          }
          break;
        case WalkVerdict::kLast:
          Finish(step.next);
          break;
        case WalkVerdict::kEndHere:
          Finish(next_);
          break;
        case WalkVerdict::kGiveUp:
          state_ = State::kGaveUp;
          break;
      }
    }
    if (state_ == State::kEnded && end_ - base <= n && end_ >= base) return end_;
    return std::nullopt;
  }

  // Where the file ends when its bytes stop at `reached` (another file begins, or the medium
  // ends) while the walk still waits for a record header there: no record fits after the last
  // one, so the file ended with it.
  std::optional<uint64_t> EndBefore(uint64_t reached) const {
    if (state_ != State::kWalking || next_ <= start_ || next_ > reached) return std::nullopt;
    if (reached - next_ >= header_bytes_) return std::nullopt;
    return next_;
  }

 private:
  enum class State { kWalking, kEnded, kGaveUp };
  void Finish(uint64_t end) {
    // A walk that found no record at all knows nothing about the file.
    if (end <= start_) {
      state_ = State::kGaveUp;
      return;
    }
    end_ = end;
    state_ = State::kEnded;
  }

  uint64_t start_;
  uint64_t next_;
  std::size_t header_bytes_;
  Step step_;
  uint8_t header_[kMaxHeader] = {};
  std::size_t have_ = 0;
  State state_ = State::kWalking;
  uint64_t end_ = 0;
};

// Walks the header sector, then reads ahead; the walk's end wins, else the finder's own rule.
template <typename Step, typename Rule>
uint64_t WalkThenLookAhead(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                           uint64_t limit, StreamHeaders stream_headers,
                           const uint64_t* candidate_end, RecordWalk<Step>& walk, Rule&& rule) {
  if (bytes != nullptr) {
    if (auto end = walk.Feed(bytes, 0, std::min<std::size_t>(length, context.unit))) return *end;
  }
  const uint64_t size = LookAhead(context, limit, stream_headers, candidate_end,
                                  [&](const Piece& p) -> std::optional<uint64_t> {
                                    if (auto end = walk.Feed(p.data, p.base, p.bytes)) return end;
                                    return rule(p);
                                  });
  if (context.last_callback_result == 0) {
    if (auto end = walk.EndBefore(size)) return *end;
  }
  return size;
}

std::optional<uint64_t> NoRule(const Piece&) { return std::nullopt; }

// Feeds a structure walker the header sector, then the look-ahead pieces up to the next
// boundary. A walk that does not reach the file's end (the medium ends, another file begins,
// the limit is reached or the structure breaks) marks the size incomplete; the file is then as
// long as what was found of it.
uint64_t WalkStructure(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                       uint64_t limit, walkers::StructureWalker& walker) {
  using walkers::WalkState;
  context.size_incomplete = false;
  auto settled = [&]() -> std::optional<uint64_t> {
    if (walker.state() == WalkState::kEnded) return walker.end();
    if (walker.state() == WalkState::kBroken) {
      context.size_incomplete = true;
      return walker.end();
    }
    return std::nullopt;
  };
  const uint32_t unit = context.unit;
  if (bytes != nullptr) {
    walker.Feed(bytes, std::min<std::size_t>(length, unit));
    if (auto end = settled()) return *end;
    if (length < unit) {
      context.size_incomplete = true;
      return length;
    }
  }
  const uint64_t size = LookAhead(context, limit, StreamHeaders::kBoundary, nullptr,
                                  [&](const Piece& p) -> std::optional<uint64_t> {
                                    walker.Feed(p.data, p.bytes);
                                    return settled();
                                  });
  if (walker.state() == WalkState::kMore) context.size_incomplete = true;
  return size;
}

// A walk from the file's first byte, with no other end rule than a boundary or the limit.
uint64_t WalkOrBoundary(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                        std::size_t header_bytes, WalkStep (*step)(const uint8_t*, uint64_t),
                        uint64_t limit) {
  RecordWalk walk(0, header_bytes, step);
  return WalkThenLookAhead(context, bytes, length, limit, StreamHeaders::kBoundary, nullptr, walk,
                           NoRule);
}

bool IsTextTag(const uint8_t* tag) {
  return std::all_of(tag, tag + 4, [](uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == 0xA9; });
}

uint64_t LoadBe64(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}

// ISO media files (QuickTime, MP4, 3GPP): top-level atoms of a 32-bit length, or 1 and a 64-bit
// length, each with a four-letter type.
WalkStep IsoAtomStep(const uint8_t* h, uint64_t at) {
  if (!formats::IsTopLevelBox(h + 4)) return {WalkVerdict::kEndHere};
  uint64_t size = LoadBe32(h);
  if (size == 0) return {WalkVerdict::kGiveUp};  // runs to the end of the file
  if (size == 1) size = LoadBe64(h + 8);
  if (size < 8) return {WalkVerdict::kEndHere};
  if (size > kLongStreamLimit) return {WalkVerdict::kGiveUp};
  return {WalkVerdict::kNext, at + size};
}

// Flash video: the file header names where the tags begin; each tag is 11 bytes of header, its
// data and the 4-byte size of the tag before.
WalkStep FlvTagStep(const uint8_t* h, uint64_t at) {
  if (at == 0) {
    if (std::memcmp(h, "FLV", 3) != 0) return {WalkVerdict::kGiveUp};
    return {WalkVerdict::kNext, uint64_t{LoadBe32(h + 5)} + 4};
  }
  const uint8_t type = h[0];
  const bool known = type == 8 || type == 9 || type == 18;
  const bool stream_zero = h[8] == 0 && h[9] == 0 && h[10] == 0;
  if (!known || !stream_zero) return {WalkVerdict::kEndHere};
  const uint64_t data = (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
  return {WalkVerdict::kNext, at + 11 + data + 4};
}

// Matroska: the EBML header element, then the segment; any other top-level element is no longer
// the file.
WalkStep MatroskaStep(const uint8_t* h, uint64_t at) {
  const bool header = LoadBe32(h) == 0x1A45DFA3u;
  const bool segment = LoadBe32(h) == 0x18538067u;
  if (!header && !segment) return {WalkVerdict::kEndHere};
  const uint8_t first = h[4];
  if (first == 0) return {WalkVerdict::kEndHere};
  const int bytes = std::countl_zero(first) + 1;
  uint64_t size = first & (0xFFu >> bytes);
  bool unknown = size == (0xFFu >> bytes);
  for (int i = 1; i < bytes; ++i) {
    size = (size << 8) | h[4 + i];
    unknown = unknown && h[4 + i] == 0xFF;
  }
  if (unknown || size > kLongStreamLimit) return {WalkVerdict::kGiveUp};
  const uint64_t next = at + 4 + bytes + size;
  return {segment ? WalkVerdict::kLast : WalkVerdict::kNext, next};
}

// MPEG audio frames, behind an optional ID3v2 tag and before an optional ID3v1 tag.
WalkStep MpegAudioStep(const uint8_t* h, uint64_t at) {
  if (at == 0 && std::memcmp(h, "ID3", 3) == 0) {
    const uint64_t size = (uint64_t{h[6] & 0x7Fu} << 21) | (uint64_t{h[7] & 0x7Fu} << 14) |
                          (uint64_t{h[8] & 0x7Fu} << 7) | (h[9] & 0x7Fu);
    return {WalkVerdict::kNext, 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0)};
  }
  if (std::memcmp(h, "TAG", 3) == 0) return {WalkVerdict::kLast, at + 128};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {WalkVerdict::kEndHere};
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (h[1] >> 1) & 3;    // 3 layer I, 2 layer II, 1 layer III
  const int rate_index = h[2] >> 4;
  const int sample_index = (h[2] >> 2) & 3;
  if (version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 || sample_index == 3) {
    return {WalkVerdict::kEndHere};
  }
  static constexpr uint16_t kRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 II, III
  };
  static constexpr uint32_t kSampleRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
  const uint64_t bitrate = uint64_t{kRates[table][rate_index]} * 1000;
  const uint64_t sample_rate = kSampleRates[version][sample_index];
  const uint64_t padding = (h[2] >> 1) & 1;
  uint64_t frame;
  if (layer == 3) {
    frame = (12 * bitrate / sample_rate + padding) * 4;
  } else if (layer == 1 && !mpeg1) {
    frame = 72 * bitrate / sample_rate + padding;
  } else {
    frame = 144 * bitrate / sample_rate + padding;
  }
  return {WalkVerdict::kNext, at + frame};
}

// MPEG program streams: pack headers, system headers and packets of a 16-bit length, up to the
// program end code.
WalkStep MpegPackStep(const uint8_t* h, uint64_t at) {
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || h[3] < 0xB9) return {WalkVerdict::kEndHere};
  if (h[3] == 0xB9) return {WalkVerdict::kLast, at + 4};
  if (h[3] == 0xBA) {
    if ((h[4] & 0xC0) == 0x40) return {WalkVerdict::kNext, at + 14 + (h[13] & 7u)};  // MPEG-2
    if ((h[4] & 0xF0) == 0x20) return {WalkVerdict::kNext, at + 12};                 // MPEG-1
    return {WalkVerdict::kEndHere};
  }
  return {WalkVerdict::kNext, at + 6 + ((uint64_t{h[4]} << 8) | h[5])};
}

// SQLite: the header's page size times its page count, when the count is known to be current.
WalkStep SqliteStep(const uint8_t* h, uint64_t at) {
  uint64_t page = (uint64_t{h[16]} << 8) | h[17];
  if (page == 1) page = 65536;
  const bool power_of_two = page >= 512 && (page & (page - 1)) == 0;
  const uint32_t pages = LoadBe32(h + 28);
  const bool count_current = LoadBe32(h + 92) == LoadBe32(h + 24);
  if (!power_of_two || pages == 0 || !count_current) return {WalkVerdict::kGiveUp};
  return {WalkVerdict::kLast, at + page * pages};
}

uint64_t UntilBoundary(DetectorContext& context, uint64_t limit) {
  return LookAhead(context, limit, StreamHeaders::kBoundary, nullptr,
                   [](const Piece&) -> std::optional<uint64_t> { return std::nullopt; });
}

// The first occurrence of marker in data that may end a file, trying them in order.
std::optional<std::size_t> FirstAccepted(const uint8_t* data, std::size_t length,
                                         std::string_view marker, uint32_t unit) {
  std::size_t from = 0;
  while (std::optional<std::size_t> at = FindForward(data, length, marker, from)) {
    if (IsAcceptedEndMarker(data, length, *at, marker.size(), unit)) return at;
    from = *at + 1;
  }
  return std::nullopt;
}

// Finders whose end is one accepted marker: tried first in the header bytes, then in each piece.
uint64_t MarkerEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                   std::string_view marker, uint64_t limit) {
  if (bytes != nullptr) {
    if (auto at = FirstAccepted(bytes, length, marker, context.unit)) return *at + marker.size();
  }
  return LookAhead(context, limit, StreamHeaders::kBoundary, nullptr,
                   [&](const Piece& p) -> std::optional<uint64_t> {
                     if (auto at = FirstAccepted(p.data, p.bytes, marker, context.unit)) {
                       return p.base + *at + marker.size();
                     }
                     return std::nullopt;
                   });
}

// Reads n bytes at offset from the candidate start into the scratch buffer; null on failure.
const uint8_t* ReadFileBytes(DetectorContext& context, uint64_t offset, std::size_t n) {
  const uint32_t unit = context.unit;
  if (unit == 0 || context.source == nullptr || n == 0) return nullptr;
  std::span<uint8_t> scratch = context.Scratch();
  const uint64_t first = offset / unit;
  const uint64_t skip = offset % unit;
  const uint64_t count = (skip + n + unit - 1) / unit;
  if (count > scratch.size() / unit) return nullptr;
  if (first > UINT64_MAX - context.candidate_start) return nullptr;
  uint64_t got = 0;
  if (context.source->ReadSectors(count, context.candidate_start + first, unit, scratch.data(),
                                  &got) != 0 ||
      got != count) {
    return nullptr;
  }
  return scratch.data() + skip;
}

// Where an APE tag that starts at at (relative to data) ends, from its own size field. Headers
// carry the size of the items and footer that follow them; a footer ends the tag itself.
uint64_t ApeTagEndFrom(const uint8_t* data, std::size_t length, std::size_t at) {
  constexpr std::size_t kTagBytes = 32;
  if (!Fits(length, at, kTagBytes)) return at + kTagBytes;
  uint32_t tag_size = LoadLe32(data + at + 12);
  uint32_t flags = LoadLe32(data + at + 20);
  const bool is_header = (flags & (1u << 29)) != 0;
  return is_header ? at + kTagBytes + tag_size : at + kTagBytes;
}

// The compound file's structure, read sector by sector; nullopt when the header does not
// describe a sane layout, or when the structure cannot be followed to its last FAT sector.
struct CompoundLayout {
  uint64_t sector_bytes;
  uint64_t sectors;  // sectors all FAT sectors describe, plus the header
};

std::optional<CompoundLayout> CompoundHeader(const uint8_t* bytes, std::size_t length) {
  constexpr std::size_t kHeaderBytes = 512;
  if (bytes == nullptr || length < kHeaderBytes) return std::nullopt;
  const uint16_t shift = LoadLe16(bytes + 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  const uint32_t fat_sectors = LoadLe32(bytes + 0x2C);
  const uint32_t max_sectors = (0xFFFFFFFAu >> (shift - 2)) + 1;
  if (fat_sectors > max_sectors || LoadLe32(bytes + 0x40) > max_sectors) return std::nullopt;
  const uint32_t difat_sectors = LoadLe32(bytes + 0x48);
  const uint32_t per_difat = (1u << (shift - 2)) - 1;
  if (max_sectors / per_difat + 1 < difat_sectors) return std::nullopt;
  if (difat_sectors != 0 && fat_sectors < 109) return std::nullopt;
  if (fat_sectors == 0) return std::nullopt;
  const uint64_t sector_bytes = uint64_t{1} << shift;
  return CompoundLayout{sector_bytes, (sector_bytes / 4) * fat_sectors + 1};
}

constexpr uint64_t kCompoundFileCap = 134217727;

}  // namespace

std::optional<std::size_t> FindForward(const uint8_t* data, std::size_t length,
                                       std::string_view pattern, std::size_t from) {
  if (data == nullptr || pattern.empty() || length < pattern.size() || from > length) {
    return std::nullopt;
  }
  const uint8_t first = static_cast<uint8_t>(pattern[0]);
  const std::size_t last_start = length - pattern.size();
  std::size_t at = from;
  while (at <= last_start) {
    const void* hit = std::memchr(data + at, first, last_start - at + 1);
    if (hit == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
    if (std::memcmp(data + at, pattern.data(), pattern.size()) == 0) return at;
    ++at;
  }
  return std::nullopt;
}

std::optional<std::size_t> FindBackward(const uint8_t* data, std::size_t length,
                                        std::string_view pattern) {
  if (data == nullptr || pattern.empty() || length < pattern.size()) return std::nullopt;
  const uint8_t first = static_cast<uint8_t>(pattern[0]);
  std::size_t at = length - pattern.size() + 1;
  while (at-- > 0) {
    if (data[at] == first && std::memcmp(data + at, pattern.data(), pattern.size()) == 0) {
      return at;
    }
  }
  return std::nullopt;
}

bool IsAcceptedEndMarker(const uint8_t* data, std::size_t length, std::size_t position,
                         std::size_t marker_bytes, uint32_t unit) {
  if (unit == 0 || !Fits(length, position, marker_bytes)) return false;
  const std::size_t end = position + marker_bytes;
  if (end % unit == 0) return true;
  const std::size_t sector_end = std::min<std::size_t>(RoundUp(end, unit), length);
  return std::all_of(data + end, data + sector_end, [](uint8_t b) { return b == 0; });
}

namespace size_finders {

uint64_t BitmapLength(DetectorContext&, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 6) return 0;
  return std::min<uint64_t>(LoadLe32(bytes + 2), kPictureLimit);
}

uint64_t RiffLength(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length <= 15) return context.unit;
  return uint64_t{LoadLe32(bytes + 4)} + 8;
}

uint64_t FlashMovieLength(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 8 || bytes[0] != 'F') return context.unit;
  return std::min<uint64_t>(LoadLe32(bytes + 4), kSmallMediaLimit);
}

uint64_t AsfFileProperties(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length <= 30) return context.unit;
  std::optional<std::size_t> at = FindForward(bytes, length, kAsfFileProperties, 30);
  if (!at || !Fits(length, *at, 92)) return context.unit;
  const bool broadcast = (LoadLe32(bytes + *at + 88) & 1u) != 0;
  if (broadcast) return context.unit;
  return std::min<uint64_t>(LoadLe64(bytes + *at + 40), kSmallMediaLimit);
}

uint64_t CabinetLength(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 36) return context.unit;
  return std::min<uint64_t>(LoadLe32(bytes + 8), kPdfLimit);
}

uint64_t IconDirectory(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 6) return context.unit;
  const uint16_t count = LoadLe16(bytes + 4);
  if (count == 0) return context.unit;
  const std::size_t directory_end = 6 + std::size_t{16} * count;
  const uint8_t* directory = bytes;
  if (directory_end > length) {
    directory = ReadFileBytes(context, 0, kScratchBytes);
    if (directory == nullptr || directory_end > kScratchBytes) return context.unit;
  }
  // The pictures need not follow the order of their entries: the file ends after the furthest.
  uint64_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* entry = directory + 6 + 16 * i;
    end = std::max(end, uint64_t{LoadLe32(entry + 12)} + LoadLe32(entry + 8));
  }
  return end;
}

uint64_t FontTables(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 6) return context.unit;
  const uint16_t count = LoadBe16(bytes + 4);
  if (count == 0) return 0;
  const std::size_t records_end = 12 + std::size_t{16} * count;
  const uint8_t* records = bytes;
  if (records_end > length) {
    records = ReadFileBytes(context, 0, kScratchBytes);
    if (records == nullptr || records_end > kScratchBytes) return context.unit;
  }
  uint64_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* record = records + 12 + 16 * i;
    // Tables are padded to whole 32-bit words.
    end = std::max(end, uint64_t{LoadBe32(record + 8)} + RoundUp(LoadBe32(record + 12), 4));
  }
  return end;
}

uint64_t CompoundFileSize(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (std::optional<CompoundLayout> layout = CompoundHeader(bytes, length)) {
    const uint64_t sector_bytes = layout->sector_bytes;
    const uint32_t entries = static_cast<uint32_t>(sector_bytes / 4);
    const uint32_t fat_sectors = LoadLe32(bytes + 0x2C);
    const uint32_t difat_sectors = LoadLe32(bytes + 0x48);
    // Compound-file sector n lies right after the header block: byte (n + 1) × sector bytes.
    auto read_sector = [&](uint32_t n) {
      return ReadFileBytes(context, (uint64_t{n} + 1) * sector_bytes,
                           static_cast<std::size_t>(sector_bytes));
    };
    std::optional<uint32_t> last_fat;
    if (difat_sectors == 0) {
      if (fat_sectors <= 109) last_fat = LoadLe32(bytes + 0x4C + 4 * (fat_sectors - 1));
    } else {
      // Each DIFAT sector lists entries − 1 FAT sectors and links to the next in its last entry;
      // the walk is bounded by the header's DIFAT count.
      const uint32_t listed = entries - 1;
      uint32_t difat = LoadLe32(bytes + 0x44);
      for (uint32_t i = 1; i <= difat_sectors && difat < 0xFFFFFFFCu; ++i) {
        const uint8_t* sector = read_sector(difat);
        if (sector == nullptr) break;
        if (i == difat_sectors) {
          const uint32_t used = (fat_sectors - 109) % listed;
          last_fat = LoadLe32(sector + 4 * (used == 0 ? listed - 1 : used - 1));
          break;
        }
        difat = LoadLe32(sector + 4 * listed);
      }
    }
    uint64_t sectors = layout->sectors;
    if (last_fat && *last_fat < 0xFFFFFFFAu) {
      if (const uint8_t* fat = read_sector(*last_fat)) {
        uint32_t free_entries = 0;
        while (free_entries < entries &&
               LoadLe32(fat + 4 * (entries - 1 - free_entries)) == 0xFFFFFFFFu) {
          ++free_entries;
        }
        sectors -= free_entries;
      }
    }
    // An unreadable structure keeps the span that all FAT sectors could describe.
    return std::min(sectors * sector_bytes, kCompoundFileCap);
  }
  const uint32_t unit = context.unit;
  return LookAhead(context, kCompoundFileCap, StreamHeaders::kBoundary, nullptr,
                   [&](const Piece& p) -> std::optional<uint64_t> {
                     if (!FindForward(p.data, p.bytes, kCompoundObjectStream)) return std::nullopt;
                     std::optional<std::size_t> at = FindForward(p.data, p.bytes, kWordUserType);
                     if (!at) return std::nullopt;
                     return p.base + RoundUp(*at + kWordUserType.size(), unit);
                   });
}

uint64_t JpegEndMarker(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkStructure(context, bytes, length, kPictureLimit, *walkers::MakeJpegWalker());
}

uint64_t GifTrailer(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkStructure(context, bytes, length, kPictureLimit, *walkers::MakeGifWalker());
}

uint64_t PngEndChunk(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkStructure(context, bytes, length, kPictureLimit, *walkers::MakePngWalker());
}

uint64_t GzipMember(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkStructure(context, bytes, length, kVideoLimit, *walkers::MakeGzipWalker());
}

uint64_t TiffExtent(DetectorContext& context, const uint8_t*, std::size_t) {
  context.size_incomplete = false;
  const uint32_t unit = context.unit;
  if (unit == 0 || context.source == nullptr) return unit;
  // The directories may lie anywhere in the file, often behind the pixels: they are read where
  // they lie. The extent they give is then read through like any look-ahead, so that it never
  // runs over the next file's header.
  std::vector<uint8_t> sectors;
  const walkers::ByteReader read = [&](uint64_t offset, std::size_t n, uint8_t* out) {
    const uint64_t first = offset / unit;
    const uint64_t skip = offset % unit;
    const uint64_t count = (skip + n + unit - 1) / unit;
    if (first > UINT64_MAX - context.candidate_start - count) return false;
    sectors.resize(static_cast<std::size_t>(count * unit));
    uint64_t got = 0;
    if (context.source->ReadSectors(count, context.candidate_start + first, unit, sectors.data(),
                                    &got) != 0 ||
        got != count) {
      return false;
    }
    std::memcpy(out, sectors.data() + skip, n);
    return true;
  };
  const std::optional<uint64_t> end = walkers::TiffEnd(read, kPictureLimit);
  if (!end) {
    context.size_incomplete = true;
    return UntilBoundary(context, kPictureLimit);
  }
  if (*end <= unit) return *end;
  const uint64_t beyond = RoundUp(*end, unit) - unit;
  const uint64_t size = LookAhead(context, beyond, StreamHeaders::kBoundary, nullptr, NoRule);
  if (size >= *end) return *end;
  context.size_incomplete = true;
  return size;
}

uint64_t RealMediaIndexEnd(DetectorContext& context, const uint8_t*, std::size_t) {
  return LookAhead(context, kVideoLimit, StreamHeaders::kBoundary, nullptr,
                   [&](const Piece& p) -> std::optional<uint64_t> {
                     if (auto at = FindForward(p.data, p.bytes, kRealMediaIndex)) {
                       return p.base + *at + kRealMediaIndex.size();
                     }
                     return std::nullopt;
                   });
}

uint64_t EncoderNoteEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  RecordWalk walk(0, 16, IsoAtomStep);
  return WalkThenLookAhead(context, bytes, length, kVideoLimit, StreamHeaders::kBoundary, nullptr,
                           walk, [&](const Piece& p) -> std::optional<uint64_t> {
                             std::optional<std::size_t> at =
                                 FindForward(p.data, p.bytes, kEncoderNote);
                             if (!at) return std::nullopt;
                             std::size_t end = *at + kEncoderNote.size();
                             while (end < p.bytes && p.data[end] != 0) ++end;
                             return p.base + end;
                           });
}

uint64_t MpegEndCode(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  const bool video_only = bytes != nullptr && length >= 4 && LoadBe32(bytes) == 0x000001B3u;
  const std::string_view end_code = video_only ? kMpegSequenceEnd : kMpegProgramEnd;
  // A program stream is walked pack by pack (muxers need not write the end code); a bare video
  // stream has only its end code.
  RecordWalk walk(0, 14, [&](const uint8_t* h, uint64_t at) -> WalkStep {
    return video_only ? WalkStep{WalkVerdict::kGiveUp} : MpegPackStep(h, at);
  });
  return WalkThenLookAhead(context, bytes, length, kVideoLimit, StreamHeaders::kIgnore, nullptr,
                           walk, [&](const Piece& p) -> std::optional<uint64_t> {
                             if (auto at = FirstAccepted(p.data, p.bytes, end_code, context.unit)) {
                               return p.base + *at + end_code.size();
                             }
                             return std::nullopt;
                           });
}

uint64_t Id3v1TagEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  constexpr uint64_t kTagBytes = 128;
  uint64_t candidate = 0;
  RecordWalk walk(0, 10, MpegAudioStep);
  return WalkThenLookAhead(context, bytes, length, kMailLimit, StreamHeaders::kBoundary, &candidate,
                           walk, [&](const Piece& p) -> std::optional<uint64_t> {
                             if (auto at = FindForward(p.data, p.Own(), "TAG")) {
                               candidate = p.base + *at + kTagBytes;
                             }
                             return std::nullopt;
                           });
}

uint64_t MidiTracks(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  constexpr uint64_t kHeaderChunkBytes = 14;
  if (bytes == nullptr || length < kHeaderChunkBytes) return context.unit;
  // The chunks are walked by their lengths, wherever they lie; the file ends after the chunk
  // that completes the track count. Chunk types of other than text mean the file ended.
  uint32_t tracks_left = LoadBe16(bytes + 10);
  if (tracks_left == 0) return kHeaderChunkBytes;
  RecordWalk walk(kHeaderChunkBytes, 8, [&](const uint8_t* h, uint64_t at) -> WalkStep {
    if (!IsTextTag(h)) return {WalkVerdict::kEndHere};
    const uint64_t next = at + 8 + LoadBe32(h + 4);
    if (std::memcmp(h, "MTrk", 4) == 0 && --tracks_left == 0) return {WalkVerdict::kLast, next};
    return {WalkVerdict::kNext, next};
  });
  return WalkThenLookAhead(context, bytes, length, kMidiLimit, StreamHeaders::kBoundary, nullptr,
                           walk, NoRule);
}

uint64_t ApeTagEnd(DetectorContext& context, const uint8_t*, std::size_t) {
  return LookAhead(context, kMailLimit, StreamHeaders::kBoundary, nullptr,
                   [&](const Piece& p) -> std::optional<uint64_t> {
                     std::optional<std::size_t> first = FindForward(p.data, p.bytes, kApeTag);
                     if (!first) return std::nullopt;
                     if (auto second = FindForward(p.data, p.bytes, kApeTag, *first + 1)) {
                       return p.base + *second + 32;
                     }
                     // One tag block in the piece: a footer ends the file; a header says where its
                     // footer ends, also when that lies in the next piece.
                     return p.base + ApeTagEndFrom(p.data, p.bytes, *first);
                   });
}

namespace {

// An archive whose records lead to its end record ends there, whatever its members hold (a
// stored picture or archive may begin a sector). One whose records break or are cut keeps what
// was found of it, up to the next file's header.
uint64_t ZipArchiveEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                       uint64_t limit) {
  context.size_incomplete = false;
  const uint32_t unit = context.unit;
  FileReader reader(context, bytes, std::min<std::size_t>(length, unit), limit);
  const formats::ZipWalk walk = formats::WalkZip(reader, unit);
  if (reader.Cancelled() || walk.complete) return std::max<uint64_t>(walk.end, 1);
  context.size_incomplete = true;
  // Where another file's header begins a sector, other than one of the archive's own records,
  // in the part the records did not vouch for.
  const uint64_t first = unit == 0 ? 0 : walk.last_record / unit + 1;
  for (uint64_t s = first; unit != 0 && s * unit < walk.end; ++s) {
    if (std::binary_search(walk.sector_records.begin(), walk.sector_records.end(), s * unit)) {
      continue;
    }
    if (reader.IsBoundary(s)) return s * unit;
    if (reader.Cancelled()) break;
  }
  return std::max<uint64_t>(walk.end, 1);
}

// "%%EOF" with the line end that follows it.
std::optional<uint64_t> PdfEofIn(const uint8_t* data, std::size_t length) {
  std::optional<std::size_t> at = FindBackward(data, length, kPdfEof);
  if (!at) return std::nullopt;
  std::size_t end = *at + kPdfEof.size();
  if (end < length && data[end] == '\r') ++end;
  if (end < length && data[end] == '\n') ++end;
  return end;
}

}  // namespace

uint64_t ZipEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return ZipArchiveEnd(context, bytes, length, kArchiveLimit);
}

uint64_t OpenXmlEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return ZipArchiveEnd(context, bytes, length, kCompoundFileCap);
}

uint64_t PdfEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (auto end = PdfEofIn(bytes, std::min<std::size_t>(length, context.unit))) return *end;
  return LookAhead(context, kPdfLimit, StreamHeaders::kBoundary, nullptr,
                   [&](const Piece& p) -> std::optional<uint64_t> {
                     if (auto end = PdfEofIn(p.data, p.Own())) return p.base + *end;
                     if (auto at = FindBackward(p.data, p.Own(), kPdfTrailer)) {
                       return p.base + *at + kPdfTrailer.size();
                     }
                     return std::nullopt;
                   });
}

uint64_t SevenZipEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  // The start header names the end exactly: 32 bytes, then the packed streams, then the next
  // header.
  RecordWalk walk(0, 32, [](const uint8_t* h, uint64_t) -> WalkStep {
    const uint64_t offset = LoadLe64(h + 12);
    const uint64_t header_size = LoadLe64(h + 20);
    if (offset > kArchiveLimit || header_size > kArchiveLimit) return {WalkVerdict::kGiveUp};
    return {WalkVerdict::kLast, 32 + offset + header_size};
  });
  return WalkThenLookAhead(context, bytes, length, kArchiveLimit, StreamHeaders::kBoundary, nullptr,
                           walk, [&](const Piece& p) -> std::optional<uint64_t> {
                             if (auto at = FindBackward(p.data, p.Own(), kSevenZipEnd)) {
                               return p.base + *at + 27;
                             }
                             return std::nullopt;
                           });
}

uint64_t RarEndBlock(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return MarkerEnd(context, bytes, length, kRarEnd, kArchiveLimit);
}

uint64_t TransportStreamExtent(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  constexpr uint64_t kPacketBytes = 188;
  const uint32_t unit = context.unit;
  const uint64_t start = context.candidate_start;
  // Each packet's sync byte is checked where it lies; packet_end is the end of the last packet
  // whose sync byte was found, and the first missing one stops the counting for good.
  uint64_t next = 0;
  uint64_t packet_end = 0;
  bool broken = false;
  auto count = [&](const uint8_t* data, uint64_t base, uint64_t n) {
    while (!broken && next < base + n) {
      if (next >= base && data[next - base] != 0x47) {
        broken = true;
        break;
      }
      next += kPacketBytes;
      packet_end = next;
    }
  };
  if (bytes != nullptr) count(bytes, 0, std::min<std::size_t>(length, unit));
  uint64_t answer = LookAhead(context, kLongStreamLimit, StreamHeaders::kBoundary, &packet_end,
                              [&](const Piece& p) -> std::optional<uint64_t> {
                                count(p.data, p.base, p.bytes);
                                return std::nullopt;
                              });
  if (unit != 0 && answer != 0) {
    context.CarvedStreamRanges.push_back({start, start + (answer + unit - 1) / unit - 1});
  }
  return answer;
}

uint64_t IsoMediaAtoms(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkOrBoundary(context, bytes, length, 16, IsoAtomStep, kVideoLimit);
}

uint64_t FlashVideoTags(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkOrBoundary(context, bytes, length, 11, FlvTagStep, kVideoLimit);
}

uint64_t MatroskaSegment(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkOrBoundary(context, bytes, length, 12, MatroskaStep, kLongStreamLimit);
}

uint64_t SqlitePages(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  return WalkOrBoundary(context, bytes, length, 100, SqliteStep, kArchiveLimit);
}

uint64_t UntilBoundary128M(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kPictureLimit);
}
uint64_t UntilBoundary256M(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kSmallMediaLimit);
}
uint64_t UntilBoundary2G(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kMailLimit);
}
uint64_t UntilBoundary4G(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kArchiveLimit);
}
uint64_t UntilBoundary6G(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kVideoLimit);
}
uint64_t UntilBoundary64G(DetectorContext& context, const uint8_t*, std::size_t) {
  return UntilBoundary(context, kLongStreamLimit);
}

}  // namespace size_finders
}  // namespace keldrin
