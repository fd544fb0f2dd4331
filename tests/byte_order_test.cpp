#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace keldrin {
namespace {

constexpr std::array<uint8_t, 6> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Every reader stops at the buffer's end, including offsets so large that off + width wraps.
TEST(ByteOrder, SpanReadersNeverLeaveTheBuffer) {
  struct Case {
    std::size_t off;
    std::size_t width;
    bool fits;
    uint64_t value;  // little-endian value of width bytes at off, when it fits
  };
  const Case cases[] = {
      {0, 2, true, 0x0201}, {4, 2, true, 0x0605},
      {5, 2, false, 0},     {6, 0, true, 0},
      {7, 0, false, 0},     {2, 4, true, 0x06050403},
      {3, 4, false, 0},     {0, 6, true, 0x060504030201},
      {kHuge, 2, false, 0}, {kHuge - 1, 4, false, 0},
  };
  const std::span<const uint8_t> bytes(kBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "off " << c.off << " width " << c.width);
    EXPECT_EQ(Fits(bytes, c.off, c.width), c.fits);
    EXPECT_EQ(LoadLeN(bytes, c.off, c.width), c.value);
    if (c.width == 2) {
      EXPECT_EQ(LoadLe<uint16_t>(bytes, c.off), c.value);
      EXPECT_EQ(TryLoadLe<uint16_t>(bytes, c.off).has_value(), c.fits);
    }
    if (c.width == 4) {
      EXPECT_EQ(LoadLe<uint32_t>(bytes, c.off), c.value);
      EXPECT_EQ(TryLoadLe<uint32_t>(bytes, c.off).value_or(0xFFFFFFFF),
                c.fits ? c.value : 0xFFFFFFFF);
    }
  }
  EXPECT_EQ(LoadLeN(bytes, 0, 9), 0u);  // wider than any field
  EXPECT_FALSE(TryLoadLe<uint64_t>(bytes, 0).has_value());
  EXPECT_TRUE(BytesEqual(bytes, 4, "\x05\x06"));
  EXPECT_FALSE(BytesEqual(bytes, 5, "\x06\x07"));
}

}  // namespace
}  // namespace keldrin
