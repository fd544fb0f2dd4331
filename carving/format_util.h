// Small helpers shared by the added formats' matchers and walkers.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/byte_order.h"
#include "carving/formats.h"

namespace keldrin::formats {

inline bool Has(const uint8_t* bytes, std::size_t length, std::size_t at, std::string_view text) {
  return at <= length && length - at >= text.size() &&
         std::memcmp(bytes + at, text.data(), text.size()) == 0;
}

inline uint64_t LoadBe64(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

// The first `want` bytes of the candidate: the bytes handed in when they suffice, else the
// sectors from the one being examined, read into the context's probe buffer. Shorter (down to
// the bytes handed in) when the medium gives less.
inline std::span<const uint8_t> Probe(DetectorContext& context, const uint8_t* bytes,
                                      std::size_t length, std::size_t want) {
  if (length >= want || context.unit == 0 || context.unit > kScratchBytes) return {bytes, length};
  const std::size_t sectors = (want + context.unit - 1) / context.unit;
  std::span<uint8_t> probe = context.ProbeBuffer(sectors * context.unit);
  for (std::size_t n = sectors; n > 0; n /= 2) {
    if (n * context.unit <= length) break;
    if (context.ReadSectors(context.current_sector, n, probe.data())) {
      return {probe.data(), n * context.unit};
    }
  }
  return {bytes, length};
}

// Boxes (atoms) that may stand at the top level of an ISO media file (MP4, QuickTime, 3GPP,
// HEIF): a walk that meets any other type has left the file.
inline bool IsTopLevelBox(const uint8_t* type) {
  static constexpr std::string_view kTypes[] = {
      "ftyp", "meta", "mdat", "moov", "free", "skip", "uuid", "wide", "pdin", "moof", "mfra",
      "styp", "sidx", "ssix", "prft", "emsg", "junk", "pnot", "PICT", "udta", "meco"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](std::string_view t) { return std::memcmp(type, t.data(), 4) == 0; });
}

// File sizes that no format here exceeds, per kind of file.
inline constexpr uint64_t kPictureCap = uint64_t{1} << 30;   // 1 GiB: raw files, HEIF
inline constexpr uint64_t kAudioCap = uint64_t{4} << 30;     // 4 GiB
inline constexpr uint64_t kTextCap = uint64_t{256} << 20;    // 256 MiB
inline constexpr uint64_t kArchiveCap = uint64_t{64} << 30;  // 64 GiB

}  // namespace keldrin::formats
