/*
 * Tests reading fixed-size sectors from an image file, from memory, and from a wrapper that makes
 * chosen byte ranges unreadable. ReadSectors takes a count, a first sector, a sector size and a
 * buffer, and reports how many whole sectors it read.
 */
#include "storage/sector_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/status.h"

namespace keldrin {
namespace {

// Deterministic bytes whose pattern shifts every 512 bytes, so a read from the wrong sector is
// detectable.
std::vector<uint8_t> Pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return v;
}

TEST(SectorSource, ImageOfOddSizeHasWholeSectorsOnly) {
  auto path = std::filesystem::temp_directory_path() /
              ("keldrin_sector_source_test_" + std::to_string(std::random_device{}()) + ".img");
  auto bytes = Pattern(1000000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  SectorSource src;
  ASSERT_EQ(OpenImageSource(path.string(), src), 0);
  // 1,000,000 / 512 = 1953.125, so the last 64 bytes form no sector and sector 1952 is the final
  // one.
  EXPECT_EQ(src.TotalSectors(), 1953u);
  std::vector<uint8_t> buf(512);
  uint64_t got = 99;
  EXPECT_EQ(src.ReadSectors(1, 1952, 512, buf.data(), &got), kStatusOk);
  EXPECT_EQ(got, 1u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 1952 * 512));
  EXPECT_EQ(src.ReadSectors(1, 1953, 512, buf.data(), &got), kStatusBadArgument);
  // A zero count is accepted even at the end and reads nothing.
  EXPECT_EQ(src.ReadSectors(0, 1953, 512, buf.data(), &got), kStatusOk);
  EXPECT_EQ(got, 0u);
  // A count that would wrap past 2^64 is refused, not read.
  EXPECT_EQ(src.ReadSectors(UINT64_MAX, 2, 512, buf.data(), &got), kStatusBadArgument);
  std::filesystem::remove(path);
}

TEST(SectorSource, MissingImageGivesErrno) {
  SectorSource src;
  EXPECT_NE(OpenImageSource("/nonexistent/keldrin.img", src), 0);
  EXPECT_FALSE(src.IsOpen());
}

TEST(SectorSource, LargeReadCrossesPiecesAndBadRangeGivesStatus30) {
  auto bytes = Pattern(512 * 400);
  auto mem = MemorySource(bytes);
  std::vector<uint8_t> buf(512 * 300);
  uint64_t got = 0;
  ASSERT_EQ(mem.ReadSectors(300, 10, 512, buf.data(), &got), kStatusOk);
  EXPECT_EQ(got, 300u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 10 * 512));

  // Sector 150 is unreadable: the read stops there and reports the whole sectors before it.
  auto faulty =
      FaultySource(std::shared_ptr<SectorBackend>(mem.backend(), [](auto*) {}), {{150 * 512, 512}});
  EXPECT_EQ(faulty.ReadSectors(300, 10, 512, buf.data(), &got), kStatusReadFailed);
  // Starting at sector 10, the read stops at sector 150 after 140 whole sectors.
  EXPECT_EQ(got, 140u);
}

TEST(SectorSource, ReadWholeAdvancesPosition) {
  auto bytes = Pattern(512 * 8);
  auto mem = MemorySource(bytes);
  std::vector<uint8_t> buf(1024);
  mem.Seek(512 * 6);
  uint64_t got = 0;
  EXPECT_EQ(mem.ReadWhole(2, 512, buf.data(), &got), kStatusOk);
  EXPECT_EQ(got, 2u);
  // After sectors 6 and 7 the position is at the end, so another whole read fails and reads 0
  // sectors.
  EXPECT_EQ(mem.ReadWhole(1, 512, buf.data(), &got), kStatusReadFailed);
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace keldrin
