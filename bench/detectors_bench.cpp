// Detection and the boundary test over 1 GiB of random and of zero sectors: the per-sector path
// of every deep scan. The "ns/sector" counter is the figure to compare with the disk's speed
// (a 100 MB/s medium delivers a 512-byte sector every 5 us). Google Benchmark prints the
// inverted rate with an "s" after it; the number is nanoseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "carving/detectors.h"

namespace keldrin {
namespace {

constexpr uint32_t kUnit = 512;
constexpr std::size_t kBufferBytes = 64u << 20;  // cycled through until 1 GiB is done
constexpr std::size_t kTotalBytes = 1u << 30;

const std::vector<uint8_t>& RandomSectors() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBufferBytes);
    std::mt19937_64 rng(2026);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return bytes;
}

const std::vector<uint8_t>& ZeroSectors() {
  static const std::vector<uint8_t> bytes(kBufferBytes, 0);
  return bytes;
}

template <typename PerSector>
void OverOneGiB(benchmark::State& state, const std::vector<uint8_t>& data, PerSector per_sector) {
  const std::size_t sectors_per_buffer = data.size() / kUnit;
  const std::size_t sectors = kTotalBytes / kUnit;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t s = 0; s < sectors; ++s) {
      hits += per_sector(s, data.data() + (s % sectors_per_buffer) * kUnit) ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  const double done = static_cast<double>(state.iterations()) * static_cast<double>(sectors);
  state.SetBytesProcessed(static_cast<int64_t>(done * kUnit));
  state.counters["ns/sector"] =
      benchmark::Counter(done * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_DetectRandom(benchmark::State& state) {
  DetectorContext context;
  OverOneGiB(state, RandomSectors(), [&](std::size_t s, const uint8_t* sector) {
    return DetectAtSector(context, s, sector, kUnit).has_value();
  });
}
void BM_DetectZero(benchmark::State& state) {
  DetectorContext context;
  OverOneGiB(state, ZeroSectors(), [&](std::size_t s, const uint8_t* sector) {
    return DetectAtSector(context, s, sector, kUnit).has_value();
  });
}
void BM_BoundaryRandom(benchmark::State& state) {
  DetectorContext context;
  OverOneGiB(state, RandomSectors(), [&](std::size_t, const uint8_t* sector) {
    return IsBoundarySector(context, sector, kUnit);
  });
}
void BM_BoundaryZero(benchmark::State& state) {
  DetectorContext context;
  OverOneGiB(state, ZeroSectors(), [&](std::size_t, const uint8_t* sector) {
    return IsBoundarySector(context, sector, kUnit);
  });
}

BENCHMARK(BM_DetectRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DetectZero)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoundaryRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoundaryZero)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace keldrin
