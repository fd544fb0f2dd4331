// Files that the carver finds and sizes from their own structure, for tests of the deep scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

// A PNG whose chunks carry correct CRCs, so the carver sizes it from its own structure.
inline std::vector<uint8_t> MakePng(std::size_t data_bytes, uint32_t seed) {
  auto crc = [](const uint8_t* p, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, std::vector<uint8_t> body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    const uint32_t c = crc(typed.data(), typed.size());
    const uint8_t cb[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    out.insert(out.end(), cb, cb + 4);
  };
  chunk("IHDR", {0, 0, 1, 0, 0, 0, 1, 0, 8, 2, 0, 0, 0});
  chunk("IDAT", PatternBytes(data_bytes, seed));
  chunk("IEND", {});
  return out;
}

}  // namespace keldrin::testing
