// Little-endian fields of on-disk structures, read without ever leaving the buffer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace keldrin {

// The field at off, or 0 when it does not lie wholly inside bytes (compared by subtraction so
// that off + sizeof(T) cannot wrap). Callers that must tell "absent" from 0 check the size first.
template <std::unsigned_integral T>
constexpr T LoadLe(std::span<const uint8_t> bytes, std::size_t off) noexcept {
  if (off > bytes.size() || bytes.size() - off < sizeof(T)) return 0;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T(bytes[off + i]) << (8 * i));
  return v;
}

// True when the bytes at off equal text exactly (false when they run past the buffer).
inline bool BytesEqual(std::span<const uint8_t> bytes, std::size_t off, std::string_view text) {
  if (off > bytes.size() || bytes.size() - off < text.size()) return false;
  return std::memcmp(bytes.data() + off, text.data(), text.size()) == 0;
}

}  // namespace keldrin
