// Fixed-width fields of on-disk structures. The span loaders never leave the buffer: parsers read
// through them. The pointer loaders assemble bytes that the caller has already checked to lie
// inside its buffer; they remain only in loops where that check is made once for many fields.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace keldrin {

// True when n bytes at off lie wholly inside bytes (compared by subtraction so that off + n
// cannot wrap).
constexpr bool Fits(std::span<const uint8_t> bytes, std::size_t off, std::size_t n) noexcept {
  return off <= bytes.size() && bytes.size() - off >= n;
}

// The field at off, or 0 when it does not lie wholly inside bytes (compared by subtraction so
// that off + sizeof(T) cannot wrap). Callers that must tell "absent" from 0 check the size first.
template <std::unsigned_integral T>
constexpr T LoadLe(std::span<const uint8_t> bytes, std::size_t off) noexcept {
  if (!Fits(bytes, off, sizeof(T))) return 0;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T(bytes[off + i]) << (8 * i));
  return v;
}

// The field at off, or nothing when it does not lie wholly inside bytes.
template <std::unsigned_integral T>
constexpr std::optional<T> TryLoadLe(std::span<const uint8_t> bytes, std::size_t off) noexcept {
  if (!Fits(bytes, off, sizeof(T))) return std::nullopt;
  return LoadLe<T>(bytes, off);
}

// An unsigned little-endian field of width bytes (0 to 8) at off, or 0 when it does not fit.
constexpr uint64_t LoadLeN(std::span<const uint8_t> bytes, std::size_t off,
                           std::size_t width) noexcept {
  if (width > 8 || !Fits(bytes, off, width)) return 0;
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint64_t{bytes[off + i]} << (8 * i);
  return v;
}

// True when the bytes at off equal text exactly (false when they run past the buffer).
inline bool BytesEqual(std::span<const uint8_t> bytes, std::size_t off, std::string_view text) {
  if (!Fits(bytes, off, text.size())) return false;
  return std::memcmp(bytes.data() + off, text.data(), text.size()) == 0;
}

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace keldrin
