// Audio streams: Ogg (Vorbis, Opus, FLAC), native FLAC, and MPEG layer III without a tag.
#include <algorithm>
#include <array>
#include <vector>

#include "carving/format_util.h"

namespace keldrin::formats {
namespace {

using namespace std::string_view_literals;
namespace tc = type_codes;

// ---- Ogg ---------------------------------------------------------------------------------------

constexpr std::size_t kOggHeader = 27;
constexpr uint8_t kOggContinued = 0x01;
constexpr uint8_t kOggFirst = 0x02;
constexpr uint8_t kOggLast = 0x04;

// The CRC of bytes [from, from + n) of the file, the page's own CRC field counted as zero.
std::optional<uint32_t> OggPageCrc(FileReader& reader, uint64_t from, uint64_t n) {
  uint32_t crc = 0;
  uint64_t at = from;
  while (at < from + n) {
    std::span<const uint8_t> part = reader.From(at);
    if (part.empty()) return std::nullopt;
    std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(part.size(), from + n - at));
    // Bytes 22 to 25 of the page hold the CRC itself and count as zeros.
    const uint64_t rel = at - from;
    for (std::size_t i = 0; i < take;) {
      const uint64_t r = rel + i;
      if (r >= 22 && r < 26) {
        static constexpr uint8_t kZero = 0;
        crc = OggCrc(&kZero, 1, crc);
        ++i;
        continue;
      }
      std::size_t run = take - i;
      if (r < 22) run = std::min<std::size_t>(run, static_cast<std::size_t>(22 - r));
      crc = OggCrc(part.data() + i, run, crc);
      i += run;
    }
    at += take;
  }
  return crc;
}

// ---- FLAC --------------------------------------------------------------------------------------

// The frame CRC-16 (polynomial 8005, MSB first), inline: the walk feeds it every byte.
constexpr std::array<uint16_t, 256> kFlacCrc16 = [] {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000u) ? (c << 1) ^ 0x8005u : c << 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}();

inline uint16_t Crc16Step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kFlacCrc16[((crc >> 8) ^ byte) & 0xFF]);
}

// The same CRC eight bytes at a time (table k: a byte's effect k bytes further on).
constexpr std::array<std::array<uint16_t, 256>, 8> kFlacCrc16Slices = [] {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = kFlacCrc16;
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ kFlacCrc16[t[k - 1][i] >> 8]);
    }
  }
  return t;
}();

uint16_t Crc16Run(uint16_t crc, const uint8_t* data, std::size_t n) {
  const auto& t = kFlacCrc16Slices;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint8_t* b = data + i;
    const uint16_t a = static_cast<uint16_t>(crc ^ ((b[0] << 8) | b[1]));
    crc = t[7][a >> 8] ^ t[6][a & 0xFF] ^ t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^
          t[1][b[6]] ^ t[0][b[7]];
  }
  for (; i < n; ++i) crc = Crc16Step(crc, data[i]);
  return crc;
}

struct FlacInfo {
  uint32_t min_block = 0, max_block = 0;
  uint32_t min_frame = 0, max_frame = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0, bits = 0;
  uint64_t total_samples = 0;
};

FlacInfo ParseStreamInfo(const uint8_t* s) {
  FlacInfo f;
  f.min_block = LoadBe16(s);
  f.max_block = LoadBe16(s + 2);
  f.min_frame = (uint32_t{s[4]} << 16) | (uint32_t{s[5]} << 8) | s[6];
  f.max_frame = (uint32_t{s[7]} << 16) | (uint32_t{s[8]} << 8) | s[9];
  f.sample_rate = (uint32_t{s[10]} << 12) | (uint32_t{s[11]} << 4) | (s[12] >> 4);
  f.channels = ((s[12] >> 1) & 7) + 1;
  f.bits = (((s[12] & 1u) << 4) | (s[13] >> 4)) + 1;
  f.total_samples = (uint64_t{s[13] & 0x0Fu} << 32) | LoadBe32(s + 14);
  return f;
}

bool StreamInfoSane(const FlacInfo& f) {
  return f.min_block >= 16 && f.max_block >= f.min_block && f.sample_rate != 0 &&
         f.sample_rate <= 655350 && (f.max_frame == 0 || f.max_frame >= f.min_frame);
}

struct FlacFrame {
  uint32_t block = 0;   // samples in the frame
  uint64_t number = 0;  // frame number (fixed blocks) or first sample (variable blocks)
  bool variable = false;
  std::size_t header = 0;  // header bytes, CRC-8 included
};

// A frame header at h (up to 16 bytes available), checked by its CRC-8.
std::optional<FlacFrame> ParseFlacFrame(const uint8_t* h, std::size_t n) {
  if (n < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return std::nullopt;
  FlacFrame f;
  f.variable = (h[1] & 1) != 0;
  const int block_code = h[2] >> 4;
  const int rate_code = h[2] & 0x0F;
  const int channels = h[3] >> 4;
  const int sample_size = (h[3] >> 1) & 7;
  if (block_code == 0 || rate_code == 15 || channels > 10 || sample_size == 3 || (h[3] & 1)) {
    return std::nullopt;
  }
  std::size_t at = 4;
  // The frame or sample number, in the UTF-8 style coding of up to 7 bytes.
  const uint8_t lead = h[at];
  int extra = 0;
  uint64_t number = 0;
  if (lead < 0x80) {
    number = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, number = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, number = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, number = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    extra = 4, number = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    extra = 5, number = lead & 0x01;
  } else if (lead == 0xFE) {
    extra = 6;
  } else {
    return std::nullopt;
  }
  ++at;
  for (int i = 0; i < extra; ++i, ++at) {
    if (at >= n || (h[at] & 0xC0) != 0x80) return std::nullopt;
    number = (number << 6) | (h[at] & 0x3F);
  }
  f.number = number;
  if (block_code == 1) {
    f.block = 192;
  } else if (block_code <= 5) {
    f.block = 576u << (block_code - 2);
  } else if (block_code == 6) {
    if (at >= n) return std::nullopt;
    f.block = h[at++] + 1u;
  } else if (block_code == 7) {
    if (at + 1 >= n) return std::nullopt;
    f.block = LoadBe16(h + at) + 1u;
    at += 2;
  } else {
    f.block = 256u << (block_code - 8);
  }
  if (rate_code == 12) {
    at += 1;
  } else if (rate_code == 13 || rate_code == 14) {
    at += 2;
  }
  if (at >= n || FlacCrc8(h, at) != h[at]) return std::nullopt;
  f.header = at + 1;
  return f;
}

// ---- MPEG layer III
// ------------------------------------------------------------------------------

struct Mp3Frame {
  uint32_t bytes;
  uint8_t version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  uint8_t sample_index;
};

std::optional<Mp3Frame> ParseMp3Frame(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (h[1] >> 3) & 3;
  const int layer = (h[1] >> 1) & 3;
  const int rate_index = h[2] >> 4;
  const int sample_index = (h[2] >> 2) & 3;
  if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_index == 3) {
    return std::nullopt;
  }
  if ((h[3] & 3) == 2) return std::nullopt;  // reserved emphasis
  static constexpr uint16_t kRatesV1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                            112, 128, 160, 192, 224, 256, 320};
  static constexpr uint16_t kRatesV2[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                            64, 80, 96, 112, 128, 144, 160};
  static constexpr uint32_t kSampleRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = version == 3;
  const uint32_t bitrate = (mpeg1 ? kRatesV1 : kRatesV2)[rate_index] * 1000u;
  const uint32_t sample_rate = kSampleRates[version][sample_index];
  const uint32_t padding = (h[2] >> 1) & 1;
  const uint32_t bytes = (mpeg1 ? 144 : 72) * bitrate / sample_rate + padding;
  return Mp3Frame{bytes, static_cast<uint8_t>(version), static_cast<uint8_t>(sample_index)};
}

bool SameStream(const Mp3Frame& a, const Mp3Frame& b) {
  return a.version == b.version && a.sample_index == b.sample_index;
}

constexpr int kMp3FramesToMatch = 4;

}  // namespace

// ---- Ogg ---------------------------------------------------------------------------------------

TypeCode Ogg(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < kOggHeader || !Has(b, n, 0, "OggS"sv) || b[4] != 0) return NoMatch;
  // The first page of a stream: begins it, continues nothing, sequence number 0, granule 0.
  if ((b[5] & ~kOggLast) != kOggFirst || LoadLe32(b + 18) != 0 || LoadLe64(b + 6) != 0) {
    return NoMatch;
  }
  const std::size_t segments = b[26];
  if (segments == 0 || kOggHeader + segments > n) return NoMatch;
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += b[kOggHeader + i];
  const std::size_t packet = kOggHeader + segments;
  const std::size_t page = packet + body;
  if (page <= n) {
    uint32_t crc = OggCrc(b, 22);
    crc = OggCrc(reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4, crc);
    crc = OggCrc(b + 26, page - 26, crc);
    if (crc != LoadLe32(b + 22)) return NoMatch;
  }
  if (Has(b, n, packet, "\x01vorbis"sv)) return tc::kOggVorbis;
  if (Has(b, n, packet, "OpusHead"sv)) return tc::kOggOpus;
  if (Has(b, n, packet,
          "\x7F"
          "FLAC"sv))
    return tc::kOggFlac;
  if (Has(b, n, packet, "\x80theora"sv) || Has(b, n, packet, "Speex   "sv)) return tc::kOggVorbis;
  return NoMatch;
}

uint64_t WalkOgg(FileReader& reader) {
  std::vector<uint32_t> open;  // serial numbers of streams begun and not yet ended
  uint64_t at = 0;
  while (at < reader.Limit()) {
    const uint8_t* h = reader.At(at, kOggHeader);
    if (h == nullptr) return reader.Limit();
    if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return at;
    const uint8_t flags = h[5];
    const uint32_t serial = LoadLe32(h + 14);
    const uint32_t stored_crc = LoadLe32(h + 22);
    const std::size_t segments = h[26];
    const uint8_t* table = reader.At(at + kOggHeader, segments == 0 ? 1 : segments);
    if (table == nullptr) return reader.Limit();
    uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += table[i];
    const uint64_t page = kOggHeader + segments + body;
    if (page > reader.Limit() - at) return reader.Limit();
    const std::optional<uint32_t> crc = OggPageCrc(reader, at, page);
    if (!crc) return reader.Limit();
    if (*crc != stored_crc) return at;
    reader.Vouch(at + page);  // the page's CRC covers its whole body
    const auto known = std::find(open.begin(), open.end(), serial);
    if (flags & kOggFirst) {
      if (known == open.end()) open.push_back(serial);
    } else if (known == open.end()) {
      return at;  // a page of a stream this file never began
    }
    at += page;
    if (flags & kOggLast) {
      open.erase(std::find(open.begin(), open.end(), serial));
      if (open.empty()) return at;
    }
    (void)kOggContinued;
  }
  return reader.Limit();
}

uint64_t OggSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kAudioCap);
  const uint64_t end = reader.CutAtNextFile(WalkOgg(reader));
  return end == 0 ? context.unit : end;
}

// ---- FLAC --------------------------------------------------------------------------------------

TypeCode Flac(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 42 || !Has(b, n, 0, "fLaC"sv)) return NoMatch;
  // The stream information block comes first and has 34 bytes.
  if ((b[4] & 0x7F) != 0 || ((uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]) != 34) {
    return NoMatch;
  }
  return StreamInfoSane(ParseStreamInfo(b + 8)) ? tc::kFlac : NoMatch;
}

uint64_t WalkFlac(FileReader& reader) {
  const uint8_t* head = reader.At(0, 42);
  if (head == nullptr) return reader.Limit();
  const FlacInfo info = ParseStreamInfo(head + 8);
  uint64_t at = 4;
  for (;;) {  // metadata blocks
    const uint8_t* h = reader.At(at, 4);
    if (h == nullptr) return reader.Limit();
    const uint64_t length = (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
    if ((h[0] & 0x7F) == 127) return at;
    at += 4 + length;
    if (h[0] & 0x80) break;
  }
  // Frames carry no length: each one ends where its CRC-16 closes and the next frame's header
  // (checked by its own CRC-8, numbered in sequence) begins. Nothing follows the last one, and
  // a CRC can close by chance inside it: of its closes, the one nearest the size the frames
  // before it predict for its samples ends it.
  const uint64_t max_frame = info.max_frame != 0 ? info.max_frame : (uint64_t{16} << 20);
  uint64_t samples = 0;
  uint64_t frame_index = 0;
  uint64_t frame = at;
  const uint64_t first_frame = at;
  const uint8_t* h = reader.At(frame, std::min<uint64_t>(16, reader.Limit() - frame));
  if (h == nullptr) return frame > reader.Limit() ? reader.Limit() : frame;
  std::optional<FlacFrame> current =
      ParseFlacFrame(h, std::min<uint64_t>(16, reader.Limit() - frame));
  while (current) {
    const bool numbered_right =
        current->variable ? current->number == samples : current->number == frame_index;
    if (!numbered_right) return frame;
    const bool last = info.total_samples != 0 && samples + current->block >= info.total_samples;
    uint16_t crc = 0;
    uint64_t p = frame;
    uint64_t first_close = 0;
    std::optional<FlacFrame> next;
    uint64_t next_at = 0;
    const uint64_t estimate = samples == 0 ? 0 : (frame - first_frame) * current->block / samples;
    const uint64_t reach =
        last && samples != 0 ? std::min(max_frame + 2, 2 * estimate + 4096) : max_frame + 2;
    std::vector<uint64_t> closes;  // of the last frame; a run of zeros after one counts once
    bool was_zero = false;
    while (!next && p - frame <= reach) {
      std::span<const uint8_t> part = reader.From(p);
      if (part.empty()) {
        if (last && !closes.empty()) break;
        return reader.Limit();
      }
      if (!last) {
        // A frame that is not the last ends where the next frame's header begins: only where a
        // byte FF starts its sync code. The CRC runs in bulk between such bytes.
        std::size_t i = 0;
        while (!next && i < part.size()) {
          const void* ff = std::memchr(part.data() + i, 0xFF, part.size() - i);
          const std::size_t j =
              ff == nullptr
                  ? part.size()
                  : static_cast<std::size_t>(static_cast<const uint8_t*>(ff) - part.data());
          crc = Crc16Run(crc, part.data() + i, j - i);
          if (j == part.size()) break;
          const uint64_t end = p + j;
          if (crc == 0 && end - frame >= current->header + 2) {
            const uint64_t room = std::min<uint64_t>(16, reader.Limit() - end);
            const uint8_t* nh = room < 6 ? nullptr : reader.At(end, static_cast<std::size_t>(room));
            if (nh != nullptr) {
              std::optional<FlacFrame> candidate =
                  ParseFlacFrame(nh, static_cast<std::size_t>(room));
              const uint64_t want = current->variable ? samples + current->block : frame_index + 1;
              if (candidate && candidate->number == want) {
                next = candidate;
                next_at = end;
                break;
              }
              part = reader.From(p);  // At may have moved the window
              if (part.empty()) return reader.Limit();
            }
          }
          crc = Crc16Step(crc, part[j]);
          i = j + 1;
        }
        if (!next) p += part.size();
        continue;
      }
      std::size_t i = 0;
      for (; i < part.size(); ++i) {
        crc = Crc16Step(crc, part[i]);
        const uint64_t end = p + i + 1;
        const bool zero_before = was_zero;
        was_zero = crc == 0;
        if (crc != 0 || end - frame < current->header + 2) continue;
        if (last) {
          if (samples == 0) return end;
          if (!zero_before) closes.push_back(end);
          continue;
        }
        if (first_close == 0) first_close = end;
        const uint64_t room = std::min<uint64_t>(16, reader.Limit() - end);
        if (room < 6) continue;
        const uint8_t* nh = reader.At(end, static_cast<std::size_t>(room));
        if (nh == nullptr) continue;
        std::optional<FlacFrame> candidate = ParseFlacFrame(nh, static_cast<std::size_t>(room));
        const uint64_t want = current->variable ? samples + current->block : frame_index + 1;
        if (candidate && candidate->number == want) {
          next = candidate;
          next_at = end;
          break;
        }
        part = reader.From(p);  // At may have moved the window
        if (part.empty()) return reader.Limit();
      }
      if (!next) p += part.size();
    }
    if (last && !closes.empty()) {
      const uint64_t target = frame + estimate;
      return *std::min_element(closes.begin(), closes.end(), [&](uint64_t a, uint64_t b) {
        const uint64_t da = a > target ? a - target : target - a;
        const uint64_t db = b > target ? b - target : target - b;
        return da < db;
      });
    }
    if (!next) {
      // No next frame: the stream ended (or broke) in this one, at the first place its CRC
      // closes, looked for byte by byte.
      uint16_t c = 0;
      for (uint64_t q = frame; first_close == 0 && q < p;) {
        const std::span<const uint8_t> part = reader.From(q);
        if (part.empty()) break;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(part.size(), p - q));
        for (std::size_t k = 0; k < take; ++k) {
          c = Crc16Step(c, part[k]);
          if (c == 0 && q + k + 1 - frame >= current->header + 2) {
            first_close = q + k + 1;
            break;
          }
        }
        q += take;
      }
      return first_close != 0 ? first_close : frame;
    }
    samples += current->block;
    ++frame_index;
    frame = next_at;
    reader.Vouch(frame + 1);  // the frame before closed its CRC and this header holds
    current = next;
  }
  return frame;
}

uint64_t FlacSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kAudioCap);
  const uint64_t end = reader.CutAtNextFile(WalkFlac(reader));
  return end == 0 ? context.unit : end;
}

// ---- MPEG layer III
// ------------------------------------------------------------------------------

TypeCode Mp3Frames(DetectorContext& context, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 4) return NoMatch;
  const std::optional<Mp3Frame> first = ParseMp3Frame(b);
  if (!first) return NoMatch;
  // A frame sync is a weak signature: inside other files' look-ahead it would cut them at
  // every sector where an audio frame happens to begin, so it only starts files.
  if (context.current_sector != context.candidate_start) return NoMatch;
  const std::span<const uint8_t> probe = Probe(context, b, n, 8192);
  std::size_t at = 0;
  for (int k = 0; k < kMp3FramesToMatch; ++k) {
    if (at + 4 > probe.size()) return NoMatch;
    const std::optional<Mp3Frame> frame = ParseMp3Frame(probe.data() + at);
    if (!frame || !SameStream(*frame, *first)) return NoMatch;
    at += frame->bytes;
  }
  return tc::kMp3Frames;
}

uint64_t WalkMp3(FileReader& reader) {
  const uint8_t* h = reader.At(0, 4);
  if (h == nullptr) return reader.Limit();
  const std::optional<Mp3Frame> first = ParseMp3Frame(h);
  if (!first) return 0;
  uint64_t at = 0;
  while (at < reader.Limit()) {
    const uint8_t* p = reader.At(at, std::min<uint64_t>(4, reader.Limit() - at));
    if (p == nullptr) return reader.Limit();
    if (reader.Limit() - at < 4) return at;
    if (std::memcmp(p, "TAG", 3) == 0) {
      // A closing ID3v1 tag.
      return reader.Limit() - at >= 128 ? at + 128 : reader.Limit();
    }
    const std::optional<Mp3Frame> frame = ParseMp3Frame(p);
    if (!frame || !SameStream(*frame, *first)) return at;
    reader.Vouch(at + 1);
    if (frame->bytes > reader.Limit() - at) return reader.Limit();
    at += frame->bytes;
  }
  return reader.Limit();
}

uint64_t Mp3FramesSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  FileReader reader(context, b, n, kAudioCap);
  const uint64_t end = reader.CutAtNextFile(WalkMp3(reader));
  return end == 0 ? context.unit : end;
}

}  // namespace keldrin::formats
