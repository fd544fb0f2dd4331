#include "carving/fragment_search.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

namespace keldrin::fragments {
namespace {

using Clock = std::chrono::steady_clock;

// Medium bytes in aligned blocks, so that the many tries that start in the same units read
// them once. Counts what it read for the budget.
class BlockCache {
 public:
  static constexpr uint64_t kBlock = 16384;
  static constexpr std::size_t kMaxBlocks = 4096;  // 64 MiB

  BlockCache(const MediumReader& read, uint64_t medium) : read_(read), medium_(medium) {}

  // The block holding offset, or null past the medium or on a read failure.
  const std::vector<uint8_t>* Block(uint64_t index) {
    if (index == last_index_ && last_ != nullptr) return last_;
    auto it = blocks_.find(index);
    if (it == blocks_.end()) {
      const uint64_t at = index * kBlock;
      if (at >= medium_) return nullptr;
      if (blocks_.size() >= kMaxBlocks) {
        blocks_.clear();
        last_ = nullptr;
      }
      std::vector<uint8_t> data(static_cast<std::size_t>(std::min(kBlock, medium_ - at)));
      const std::size_t got = read_(at, data.size(), data.data());
      bytes_read_ += data.size();
      data.resize(std::min(got, data.size()));
      it = blocks_.emplace(index, std::move(data)).first;
    }
    last_index_ = index;
    last_ = &it->second;
    return last_;
  }

  int Byte(uint64_t offset) {
    const std::vector<uint8_t>* block = Block(offset / kBlock);
    const uint64_t in = offset % kBlock;
    if (block == nullptr || in >= block->size()) return -1;
    return (*block)[static_cast<std::size_t>(in)];
  }

  uint64_t BytesRead() const { return bytes_read_; }

 private:
  const MediumReader& read_;
  uint64_t medium_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> blocks_;
  uint64_t last_index_ = UINT64_MAX;
  const std::vector<uint8_t>* last_ = nullptr;
  uint64_t bytes_read_ = 0;
};

// The file as the pieces tried so far lay it out: positions count from the file's first byte.
class Stream {
 public:
  Stream(BlockCache& cache, std::vector<Piece> pieces) : cache_(cache), pieces_(std::move(pieces)) {
    uint64_t at = 0;
    for (const Piece& p : pieces_) {
      starts_.push_back(at);
      at += p.bytes;
    }
    length_ = at;
  }

  int Byte(uint64_t pos) {
    if (pos >= length_) return -1;
    if (pos < starts_[hint_] || pos - starts_[hint_] >= pieces_[hint_].bytes) {
      hint_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                       starts_.begin() - 1);
    }
    return cache_.Byte(pieces_[hint_].offset + (pos - starts_[hint_]));
  }

  // Copies up to n bytes from pos; answers how many.
  std::size_t Read(uint64_t pos, std::size_t n, uint8_t* out) {
    std::size_t done = 0;
    while (done < n) {
      const int b = Byte(pos + done);
      if (b < 0) break;
      // Copy the rest of this piece's block at once.
      const Piece& p = pieces_[hint_];
      const uint64_t off = p.offset + (pos + done - starts_[hint_]);
      const std::vector<uint8_t>* block = cache_.Block(off / BlockCache::kBlock);
      const uint64_t in = off % BlockCache::kBlock;
      uint64_t run = std::min<uint64_t>(
          {n - done, block->size() - in, p.bytes - (pos + done - starts_[hint_])});
      std::memcpy(out + done, block->data() + in, static_cast<std::size_t>(run));
      done += static_cast<std::size_t>(run);
    }
    return done;
  }

 private:
  BlockCache& cache_;
  std::vector<Piece> pieces_;
  std::vector<uint64_t> starts_;
  uint64_t length_ = 0;
  std::size_t hint_ = 0;
};

enum class Verdict { kMore, kEnded, kBroken, kUnsupported };

// A format check that walks the file from its start and can stop at a unit boundary, be
// copied there, and go on later over other bytes.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::unique_ptr<Validator> Clone() const = 0;
  // Goes on until the file ends, its structure breaks, or it stands at a boundary at or past
  // pause_at.
  virtual Verdict Run(Stream& s, uint64_t pause_at) = 0;
  // Whether passing the failing unit proves the continuation (a checksum covered it); else
  // the continuation must carry the file to its end.
  virtual bool Exact() const = 0;

  uint64_t pos = 0;             // next byte to fetch; everything before it is checked
  uint64_t fail_at = 0;         // kBroken: how far the failing unit reached
  uint64_t earliest_break = 0;  // kBroken: the break lies at or after this
  uint64_t end = 0;             // kEnded: the file's length
  // kBroken: the bytes read last were a file's proper end, come too soon; what was tried holds
  // the end of some file and cannot be a middle piece of this one.
  bool ended_early = false;
};

// --- PNG: every chunk carries the CRC-32 of its type and data --------------------------------

class PngValidator final : public Validator {
 public:
  std::unique_ptr<Validator> Clone() const override {
    return std::make_unique<PngValidator>(*this);
  }
  bool Exact() const override { return true; }

  Verdict Run(Stream& s, uint64_t pause_at) override {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (pos == 0) {
      uint8_t head[8];
      if (s.Read(0, 8, head) != 8 || std::memcmp(head, kSignature, 8) != 0) {
        return Fail(0, 8);
      }
      pos = 8;
    }
    static thread_local std::vector<uint8_t> buffer(65536);
    while (true) {
      if (pos >= pause_at) return Verdict::kMore;
      uint8_t head[8];
      if (s.Read(pos, 8, head) != 8) return Fail(pos, pos + 8);
      const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                              (uint32_t{head[2]} << 8) | head[3];
      const bool letters = std::all_of(head + 4, head + 8, [](uint8_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
      const bool ihdr = std::memcmp(head + 4, "IHDR", 4) == 0;
      if (length > 0x7FFFFFFFu || !letters || ihdr != (pos == 8) || (ihdr && length != 13)) {
        return Fail(pos, pos + 8);
      }
      const uint64_t chunk_end = pos + 12 + uint64_t{length};
      uLong crc = crc32(0L, head + 4, 4);
      uint64_t at = pos + 8;
      uint64_t left = length;
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
        const std::size_t got = s.Read(at, want, buffer.data());
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        if (got != want) return Fail(pos, chunk_end);
        at += got;
        left -= got;
      }
      uint8_t stored[4];
      if (s.Read(at, 4, stored) != 4) return Fail(pos, chunk_end);
      const uint32_t want_crc = (uint32_t{stored[0]} << 24) | (uint32_t{stored[1]} << 16) |
                                (uint32_t{stored[2]} << 8) | stored[3];
      if (want_crc != static_cast<uint32_t>(crc)) return Fail(pos, chunk_end);
      const bool iend = std::memcmp(head + 4, "IEND", 4) == 0;
      pos = chunk_end;
      if (iend) {
        end = pos;
        return Verdict::kEnded;
      }
    }
  }

 private:
  Verdict Fail(uint64_t unit_start, uint64_t reach) {
    earliest_break = unit_start;
    fail_at = reach;
    return Verdict::kBroken;
  }
};

// --- JPEG: the entropy-coded data of a sequential scan must decode, block by block, with
// code lengths and coefficient counts in range, restart markers in sequence, and exactly as
// many blocks as the frame needs before the end of image. ---------------------------------------

struct Huffman {
  bool present = false;
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 17> valptr{};
  std::array<int32_t, 17> mincode{};
  std::array<uint8_t, 256> values{};
  // Codes of up to 8 bits by their next 8 bits: length in the high byte, symbol in the low.
  std::array<uint16_t, 256> fast{};

  bool Build(const uint8_t counts[16], const uint8_t* symbols, int total) {
    int code = 0, k = 0;
    fast.fill(0);
    for (int len = 1; len <= 16; ++len) {
      valptr[len] = k;
      mincode[len] = code;
      code += counts[len - 1];
      k += counts[len - 1];
      if (code > (1 << len)) return false;  // more codes than the length allows
      maxcode[len] = counts[len - 1] != 0 ? code - 1 : -1;
      code <<= 1;
    }
    maxcode[17] = INT32_MAX;
    if (k != total || total > 256) return false;
    std::copy(symbols, symbols + total, values.begin());
    for (int len = 1; len <= 8; ++len) {
      for (int c = mincode[len]; c <= maxcode[len]; ++c) {
        const uint8_t sym = values[static_cast<std::size_t>(valptr[len] + c - mincode[len])];
        const int shift = 8 - len;
        for (int fill = 0; fill < (1 << shift); ++fill) {
          fast[static_cast<std::size_t>((c << shift) | fill)] =
              static_cast<uint16_t>((len << 8) | sym);
        }
      }
    }
    present = true;
    return true;
  }
};

class JpegValidator final : public Validator {
 public:
  explicit JpegValidator(uint64_t window) : window_(window) {}
  std::unique_ptr<Validator> Clone() const override {
    return std::make_unique<JpegValidator>(*this);
  }
  bool Exact() const override { return false; }

  Verdict Run(Stream& s, uint64_t pause_at) override {
    if (pos == 0) {
      if (s.Byte(0) != 0xFF || s.Byte(1) != 0xD8) return Fail();
      pos = 2;
    }
    while (true) {
      if (in_scan_) {
        const Verdict v = RunScan(s, pause_at);
        if (v != Verdict::kEnded) return v;
        in_scan_ = false;
        continue;
      }
      if (pos >= pause_at) return Verdict::kMore;
      if (s.Byte(pos) != 0xFF) return Fail();
      uint64_t at = pos + 1;
      int marker = s.Byte(at);
      while (marker == 0xFF) marker = s.Byte(++at);
      if (marker < 0 || marker == 0x00) return Fail();
      pos = at + 1;
      if (marker == 0xD9) {
        if (!frame_ || scans_ == 0) return Fail();
        end = pos;
        return Verdict::kEnded;
      }
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) return Fail();
      const int hi = s.Byte(pos), lo = s.Byte(pos + 1);
      if (hi < 0 || lo < 0) return Fail();
      const uint32_t length = static_cast<uint32_t>(hi << 8 | lo);
      if (length < 2) return Fail();
      const uint64_t seg_end = pos + length;
      const bool parsed = marker == 0xC4 || marker == 0xDD || marker == 0xDA ||
                          (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8);
      std::vector<uint8_t> seg;
      if (parsed) {
        seg.resize(length - 2);
        if (s.Read(pos + 2, seg.size(), seg.data()) != seg.size()) return Fail();
      } else if (s.Byte(seg_end - 1) < 0) {
        return Fail();
      }
      pos = seg_end;
      Verdict v = Verdict::kMore;
      if (marker == 0xC4) {
        v = Tables(seg);
      } else if (marker == 0xDD) {
        if (seg.size() != 2) return Fail();
        restart_interval_ = static_cast<uint32_t>(seg[0] << 8 | seg[1]);
      } else if (marker == 0xC0 || marker == 0xC1) {
        v = Frame(seg);
      } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                 marker != 0xCC) {
        return Verdict::kUnsupported;  // progressive, lossless or arithmetic-coded
      } else if (marker == 0xDA) {
        v = StartScan(seg);
      }
      if (v != Verdict::kMore) return v;
    }
  }

 private:
  struct Component {
    uint8_t id = 0, h = 1, v = 1;
    uint32_t blocks_w = 0, blocks_h = 0;  // blocks across and down, unpadded
  };

  Verdict Fail() {
    fail_at = pos;
    ended_early = in_scan_ && marker_seen_ && marker_code_ == 0xD9 && bits_ < 8;
    earliest_break = pos > window_ ? pos - window_ : 0;
    return Verdict::kBroken;
  }

  Verdict Tables(const std::vector<uint8_t>& seg) {
    std::size_t at = 0;
    while (at < seg.size()) {
      if (seg.size() - at < 17) return Fail();
      const uint8_t cls = seg[at] >> 4, slot = seg[at] & 15;
      if (cls > 1 || slot > 3) return Fail();
      int total = 0;
      for (int i = 0; i < 16; ++i) total += seg[at + 1 + static_cast<std::size_t>(i)];
      if (seg.size() - at - 17 < static_cast<std::size_t>(total)) return Fail();
      if (!huff_[cls * 4 + slot].Build(&seg[at + 1], &seg[at + 17], total)) return Fail();
      at += 17 + static_cast<std::size_t>(total);
    }
    return Verdict::kMore;
  }

  Verdict Frame(const std::vector<uint8_t>& seg) {
    if (frame_ || seg.size() < 6) return Fail();
    precision_ = seg[0];
    const uint32_t height = static_cast<uint32_t>(seg[1] << 8 | seg[2]);
    const uint32_t width = static_cast<uint32_t>(seg[3] << 8 | seg[4]);
    count_ = seg[5];
    if ((precision_ != 8 && precision_ != 12) || width == 0 || count_ == 0 || count_ > 4 ||
        seg.size() != 6 + 3u * count_) {
      return Fail();
    }
    if (height == 0) return Verdict::kUnsupported;  // height given after the scan
    hmax_ = vmax_ = 1;
    for (uint32_t i = 0; i < count_; ++i) {
      Component& c = comps_[i];
      c.id = seg[6 + 3 * i];
      c.h = seg[7 + 3 * i] >> 4;
      c.v = seg[7 + 3 * i] & 15;
      if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return Fail();
      hmax_ = std::max<uint32_t>(hmax_, c.h);
      vmax_ = std::max<uint32_t>(vmax_, c.v);
    }
    mcus_x_ = (width + 8 * hmax_ - 1) / (8 * hmax_);
    mcus_y_ = (height + 8 * vmax_ - 1) / (8 * vmax_);
    for (uint32_t i = 0; i < count_; ++i) {
      Component& c = comps_[i];
      const uint64_t cw = (uint64_t{width} * c.h + hmax_ - 1) / hmax_;
      const uint64_t ch = (uint64_t{height} * c.v + vmax_ - 1) / vmax_;
      c.blocks_w = static_cast<uint32_t>((cw + 7) / 8);
      c.blocks_h = static_cast<uint32_t>((ch + 7) / 8);
    }
    frame_ = true;
    return Verdict::kMore;
  }

  Verdict StartScan(const std::vector<uint8_t>& seg) {
    if (!frame_ || seg.empty()) return Fail();
    scan_count_ = seg[0];
    if (scan_count_ < 1 || scan_count_ > count_ || seg.size() != 4 + 2u * scan_count_) {
      return Fail();
    }
    for (uint32_t i = 0; i < scan_count_; ++i) {
      const uint8_t id = seg[1 + 2 * i];
      uint32_t index = count_;
      for (uint32_t k = 0; k < count_; ++k) {
        if (comps_[k].id == id) index = k;
      }
      if (index == count_) return Fail();
      scan_comp_[i] = index;
      dc_[i] = seg[2 + 2 * i] >> 4;
      ac_[i] = seg[2 + 2 * i] & 15;
      if (dc_[i] > 3 || ac_[i] > 3 || !huff_[dc_[i]].present || !huff_[4 + ac_[i]].present) {
        return Fail();
      }
    }
    // A sequential scan: the whole spectrum at once.
    if (seg[1 + 2 * scan_count_] != 0 || seg[2 + 2 * scan_count_] != 63 ||
        seg[3 + 2 * scan_count_] != 0) {
      return Fail();
    }
    if (scan_count_ == 1) {
      const Component& c = comps_[scan_comp_[0]];
      mcus_total_ = uint64_t{c.blocks_w} * c.blocks_h;
    } else {
      mcus_total_ = uint64_t{mcus_x_} * mcus_y_;
    }
    mcus_done_ = 0;
    next_restart_ = 0;
    need_restart_ = false;
    bits_ = 0;
    buffer_ = 0;
    marker_seen_ = false;
    zero_run_ = 0;
    pred_.fill(0);
    in_scan_ = true;
    ++scans_;
    return Verdict::kMore;
  }

  // Tops the bit buffer up to more than 24 bits, stopping at a marker (which then reads as no
  // more bits).
  void Fill(Stream& s) {
    while (bits_ <= 24 && !marker_seen_) {
      const int b = s.Byte(pos);
      if (b < 0) {
        marker_seen_ = true;
        marker_code_ = -1;
        break;
      }
      if (b == 0xFF) {
        const int next = s.Byte(pos + 1);
        if (next != 0x00) {
          marker_seen_ = true;
          marker_code_ = next;
          break;
        }
        pos += 2;
      } else {
        pos += 1;
      }
      // Zeros decode as valid codes with the usual tables, but no encoder writes hundreds of
      // zero bytes in a row: that is unwritten space or another file's padding.
      zero_run_ = b == 0 ? zero_run_ + 1 : 0;
      if (zero_run_ > kMaxZeroRun) {
        marker_seen_ = true;
        marker_code_ = -1;
        break;
      }
      buffer_ = (buffer_ << 8) | static_cast<uint32_t>(b);
      bits_ += 8;
    }
  }

  int Bits(Stream& s, int n) {
    if (n == 0) return 0;
    if (bits_ < n) Fill(s);
    if (bits_ < n) return -1;
    bits_ -= n;
    return static_cast<int>((buffer_ >> bits_) & ((1u << n) - 1));
  }

  int Decode(Stream& s, const Huffman& t) {
    if (bits_ < 16) Fill(s);
    if (bits_ >= 8) {
      const uint16_t f = t.fast[(buffer_ >> (bits_ - 8)) & 0xFF];
      if (f != 0) {
        bits_ -= f >> 8;
        return f & 0xFF;
      }
    }
    int code = 0;
    for (int len = 1; len <= 16; ++len) {
      if (bits_ < 1) return -1;
      --bits_;
      code = (code << 1) | static_cast<int>((buffer_ >> bits_) & 1);
      if (code <= t.maxcode[len]) {
        return t.values[static_cast<std::size_t>(t.valptr[len] + code - t.mincode[len])];
      }
    }
    return -1;
  }

  // One block: its DC difference and AC run/size pairs.
  bool Block(Stream& s, uint32_t i) {
    const int dc_size = Decode(s, huff_[dc_[i]]);
    const int limit = precision_ == 8 ? 11 : 15;
    if (dc_size < 0 || dc_size > limit) return false;
    int diff = Bits(s, dc_size);
    if (diff < 0) return false;
    if (dc_size > 0 && diff < (1 << (dc_size - 1))) diff -= (1 << dc_size) - 1;
    pred_[i] += diff;
    const int range = precision_ == 8 ? 2048 : 32768;
    if (pred_[i] >= range || pred_[i] < -range) return false;
    const Huffman& ac = huff_[4 + ac_[i]];
    for (int k = 1; k < 64;) {
      const int rs = Decode(s, ac);
      if (rs < 0) return false;
      const int run = rs >> 4, size = rs & 15;
      if (size == 0) {
        if (run != 15) break;  // end of block
        k += 16;
        if (k > 64) return false;
        continue;
      }
      k += run;
      if (k > 63 || size > limit - 1) return false;
      if (Bits(s, size) < 0) return false;
      ++k;
    }
    return true;
  }

  Verdict RunScan(Stream& s, uint64_t pause_at) {
    while (mcus_done_ < mcus_total_) {
      if (need_restart_) {
        // Only whole bytes of padding may be left; the filler never reads past the marker.
        if (!marker_seen_) Fill(s);
        if (!marker_seen_ || bits_ >= 8) return Fail();
        bits_ = 0;
        buffer_ = 0;
        marker_seen_ = false;
        uint64_t at = pos;
        if (s.Byte(at) != 0xFF) return Fail();
        int m = s.Byte(++at);
        while (m == 0xFF) m = s.Byte(++at);
        if (m != 0xD0 + static_cast<int>(next_restart_)) return Fail();
        pos = at + 1;
        next_restart_ = (next_restart_ + 1) & 7;
        pred_.fill(0);
        need_restart_ = false;
      }
      if (pos >= pause_at) return Verdict::kMore;
      if (scan_count_ == 1) {
        if (!Block(s, 0)) return Fail();
      } else {
        for (uint32_t i = 0; i < scan_count_; ++i) {
          const Component& c = comps_[scan_comp_[i]];
          for (uint32_t n = 0; n < uint32_t{c.h} * c.v; ++n) {
            if (!Block(s, i)) return Fail();
          }
        }
      }
      ++mcus_done_;
      if (restart_interval_ != 0 && mcus_done_ % restart_interval_ == 0 &&
          mcus_done_ < mcus_total_) {
        need_restart_ = true;
      }
    }
    // The scan's last block is followed by at most a byte of padding and then a marker.
    if (!marker_seen_) Fill(s);
    if (!marker_seen_ || bits_ >= 8) return Fail();
    bits_ = 0;
    buffer_ = 0;
    marker_seen_ = false;
    return Verdict::kEnded;
  }

  uint64_t window_;
  std::array<Huffman, 8> huff_{};
  std::array<Component, 4> comps_{};
  uint32_t count_ = 0, hmax_ = 1, vmax_ = 1, mcus_x_ = 0, mcus_y_ = 0;
  uint8_t precision_ = 8;
  bool frame_ = false;
  uint32_t scans_ = 0;
  uint32_t restart_interval_ = 0;
  bool in_scan_ = false;
  uint32_t scan_count_ = 0;
  std::array<uint32_t, 4> scan_comp_{}, dc_{}, ac_{};
  std::array<int32_t, 4> pred_{};
  uint64_t mcus_total_ = 0, mcus_done_ = 0;
  uint32_t next_restart_ = 0;
  bool need_restart_ = false;
  uint32_t buffer_ = 0;
  int bits_ = 0;
  bool marker_seen_ = false;
  int marker_code_ = -1;
  static constexpr uint32_t kMaxZeroRun = 256;
  uint32_t zero_run_ = 0;
};

std::unique_ptr<Validator> MakeValidator(Format format, uint64_t unit) {
  switch (format) {
    case Format::kPng:
      return std::make_unique<PngValidator>();
    case Format::kJpeg:
      return std::make_unique<JpegValidator>(8 * unit);
    case Format::kNone:
      break;
  }
  return nullptr;
}

bool Uniform(BlockCache& cache, uint64_t offset, uint64_t bytes) {
  const int b = cache.Byte(offset);
  for (uint64_t i = 1; i < bytes; ++i) {
    if (cache.Byte(offset + i) != b) return false;
  }
  return true;
}

}  // namespace

Format FormatForExtension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "png") return Format::kPng;
  if (lower == "jpg" || lower == "jpeg" || lower == "jpe" || lower == "jfif") return Format::kJpeg;
  return Format::kNone;
}

bool EndsAsExpected(Format format, const MediumReader& read, uint64_t start, uint64_t size) {
  static constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t tail[12];
  switch (format) {
    case Format::kPng:
      return size >= 12 && read(start + size - 12, 12, tail) == 12 &&
             std::memcmp(tail, kIend, 12) == 0;
    case Format::kJpeg:
      return size >= 2 && read(start + size - 2, 2, tail) == 2 && tail[0] == 0xFF &&
             tail[1] == 0xD9;
    case Format::kNone:
      break;
  }
  return false;
}

Outcome CheckBytes(Format format, const uint8_t* data, std::size_t length) {
  MediumReader read = [&](uint64_t offset, std::size_t n, uint8_t* out) -> std::size_t {
    if (offset >= length) return 0;
    const std::size_t got = static_cast<std::size_t>(std::min<uint64_t>(n, length - offset));
    std::memcpy(out, data + offset, got);
    return got;
  };
  Request request;
  request.format = format;
  request.medium_bytes = length;
  request.known_size = length;
  Limits limits;
  limits.max_pieces = 1;
  return Reassemble(request, read, limits).outcome;
}

Result Reassemble(const Request& request, const MediumReader& read, const Limits& limits) {
  Result result;
  const uint64_t unit = std::max<uint64_t>(request.unit_bytes, 1);
  std::unique_ptr<Validator> first = MakeValidator(request.format, unit);
  if (!first || request.start >= request.medium_bytes) {
    result.outcome = Outcome::kUnsupported;
    return result;
  }
  BlockCache cache(read, request.medium_bytes);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.milliseconds);
  auto over_budget = [&] {
    return cache.BytesRead() > limits.read_bytes || Clock::now() > deadline;
  };
  auto finish = [&](Outcome outcome) {
    result.outcome = outcome;
    result.bytes_read = cache.BytesRead();
    return result;
  };

  // The last piece runs open to the medium's end, or to the known size.
  auto lay_out = [&](std::vector<Piece> fixed, uint64_t offset) {
    uint64_t used = 0;
    for (const Piece& p : fixed) used += p.bytes;
    uint64_t bytes = request.medium_bytes - std::min(offset, request.medium_bytes);
    if (request.known_size)
      bytes = std::min(bytes, *request.known_size - std::min(used, *request.known_size));
    fixed.push_back({offset, bytes});
    return fixed;
  };

  using Snapshots = std::vector<std::pair<uint64_t, std::unique_ptr<Validator>>>;
  // The copies taken at or before `upto`, for a walk that goes on elsewhere from there.
  const auto copies_until = [](const Snapshots& from, uint64_t upto) {
    Snapshots out;
    for (const auto& [at, v] : from) {
      if (at <= upto || out.empty()) out.emplace_back(at, v->Clone());
    }
    return out;
  };

  // Walks the file laid out as `fixed` and an open piece from open_offset; where it breaks,
  // tries the continuations, the best first, each to the file's end or its next break.
  std::function<Outcome(std::vector<Piece>, uint64_t, Snapshots)> extend =
      [&](std::vector<Piece> fixed, uint64_t open_offset, Snapshots snapshots) -> Outcome {
    if (request.cancelled && request.cancelled()) return Outcome::kCancelled;
    std::vector<Piece> pieces = lay_out(fixed, open_offset);
    uint64_t open_start = 0;
    for (const Piece& p : fixed) open_start += p.bytes;
    Stream stream(cache, pieces);
    std::unique_ptr<Validator> walk = snapshots.back().second->Clone();
    Verdict verdict;
    while (true) {
      const uint64_t pause = (walk->pos / unit + 1) * unit;
      verdict = walk->Run(stream, pause);
      if (verdict != Verdict::kMore) break;
      snapshots.emplace_back(walk->pos, walk->Clone());
    }
    if (verdict == Verdict::kUnsupported) return Outcome::kUnsupported;
    if (verdict == Verdict::kEnded) {
      uint64_t size = walk->end;
      if (request.known_size) {
        if (size > *request.known_size) return Outcome::kNotFound;
        size = *request.known_size;
      }
      // The pieces up to the end; the open one shortened to what the file still needs.
      result.pieces.clear();
      uint64_t left = size;
      for (const Piece& p : pieces) {
        if (left == 0) break;
        result.pieces.push_back({p.offset, std::min(left, p.bytes)});
        left -= result.pieces.back().bytes;
      }
      if (left != 0) return Outcome::kNotFound;
      result.size = size;
      return result.pieces.size() == 1 ? Outcome::kWhole : Outcome::kReassembled;
    }

    // Broken: where could the break be, and where does the file go on?
    result.sound_bytes = std::max(result.sound_bytes, walk->earliest_break);
    if (fixed.size() + 1 >= limits.max_pieces) return Outcome::kNotFound;
    const uint64_t fail_at = walk->fail_at;
    const uint64_t open_end = open_start + pieces.back().bytes;
    uint64_t low = std::max(walk->earliest_break, open_start + unit);
    low = (low + unit - 1) / unit * unit;
    const uint64_t high = std::min(fail_at, open_end);
    std::vector<uint64_t> breaks;
    for (uint64_t b = low; b <= high && breaks.size() < 64; b += unit) breaks.push_back(b);
    if (breaks.empty()) return Outcome::kNotFound;
    // Inexact checks fail some way past the break: the nearest boundaries first.
    if (!first->Exact()) {
      std::reverse(breaks.begin(), breaks.end());
      if (breaks.size() > 4) breaks.resize(4);
    }

    struct Choice {
      uint64_t brk = 0, next = 0, reach = 0;
      bool ends = false;
    };
    std::optional<Choice> chosen;
    std::optional<Choice> fallback;  // the best of them
    std::vector<Choice> fallbacks;
    bool stop = false;
    for (uint64_t b : breaks) {
      // A continuation found for a nearer boundary that carries the file well past where it
      // failed is not bettered by farther ones: they only cost tries.
      if (stop || (fallback && fallback->reach > fail_at + unit)) break;
      // The walk resumes from the last copy taken at or before the break.
      auto snap = std::upper_bound(snapshots.begin(), snapshots.end(), b,
                                   [](uint64_t v, const auto& s) { return v < s.first; });
      if (snap == snapshots.begin()) continue;
      const Validator& base = *std::prev(snap)->second;
      const uint64_t break_offset = open_offset + (b - open_start);
      std::vector<Piece> head = fixed;
      head.push_back({open_offset, b - open_start});
      const uint64_t gap_end =
          std::min(request.medium_bytes, break_offset + unit + limits.gap_bytes);
      uint64_t tries_after_fallback = 0;
      for (uint64_t c = break_offset + unit; c < gap_end; c += unit) {
        // Once a good continuation is in hand, only the next stretch is looked at for one
        // that carries the file to its end.
        if (fallback && fallback->reach > fail_at + unit && ++tries_after_fallback > 512) break;
        if (request.unit_free && !request.unit_free(c)) continue;
        if ((++result.tries & 15) == 0) {
          if (request.cancelled && request.cancelled()) return Outcome::kCancelled;
          if (over_budget()) {
            stop = true;
            break;
          }
        }
        // Entropy-coded data decodes from almost anything, a unit of zeros included; a unit
        // of one repeated byte is never taken for its continuation.
        if (!first->Exact() && Uniform(cache, c, unit)) continue;
        std::vector<Piece> tried = lay_out(head, c);
        Stream trial_stream(cache, tried);
        std::unique_ptr<Validator> trial = base.Clone();
        if (first->Exact()) {
          // Past the unit that failed: its checksum now holds.
          const Verdict v = trial->Run(trial_stream, walk->earliest_break + 1);
          if (v == Verdict::kMore || v == Verdict::kEnded) {
            chosen = Choice{b, c, 0, v == Verdict::kEnded};
            stop = true;
            break;
          }
          continue;
        }
        const uint64_t target = std::max(fail_at, b) + unit;
        Verdict v = trial->Run(trial_stream, target);
        if (v == Verdict::kBroken || v == Verdict::kUnsupported) continue;
        if (v == Verdict::kMore) v = trial->Run(trial_stream, UINT64_MAX);
        if (v == Verdict::kEnded && (!request.known_size || trial->end <= *request.known_size)) {
          chosen = Choice{b, c, trial->end, true};
          stop = true;
          break;
        }
        if (v == Verdict::kBroken && !trial->ended_early) {
          fallbacks.push_back(Choice{b, c, trial->fail_at, false});
          if (!fallback || trial->fail_at > fallback->reach) fallback = fallbacks.back();
        }
      }
    }
    std::vector<Choice> order;
    if (chosen) {
      order.push_back(*chosen);
    } else {
      // Good continuations that broke again further on, the one that went furthest first.
      // Files of one camera share their tables and layout, so pieces of others can decode
      // as far as the right one: several are followed.
      // Stable: among equals, the nearest continuation first, as files are written forward.
      std::stable_sort(fallbacks.begin(), fallbacks.end(),
                       [](const Choice& x, const Choice& y) { return x.reach > y.reach; });
      for (const Choice& f : fallbacks) {
        if (f.reach > fail_at + unit && order.size() < 3) order.push_back(f);
      }
    }
    for (const Choice& choice : order) {
      std::vector<Piece> next = fixed;
      next.push_back({open_offset, choice.brk - open_start});
      const Outcome outcome = extend(next, choice.next, copies_until(snapshots, choice.brk));
      if (outcome != Outcome::kNotFound) return outcome;
      if (over_budget()) break;
    }
    return Outcome::kNotFound;
  };

  Snapshots start;
  start.emplace_back(0, first->Clone());
  return finish(extend({}, request.start, std::move(start)));
}

}  // namespace keldrin::fragments
