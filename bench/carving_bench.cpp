// Carving throughput: every sector of a medium offered to CarveAt in order, the way the deep
// scan offers unclaimed sectors, then every carved file recovered.
//
// BM_CarveRandomData runs on its own. BM_CarveImageFile carves the image named by
// KELDRIN_CARVE_IMAGE and, when KELDRIN_CARVE_OUT names a folder, recovers every carved file
// into it (bench/compare_carvers.sh uses this to compare with other carvers). Both need
// KELDRIN_DATA_HOME pointing at a scratch folder for the scan logs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/status.h"
#include "carving/file_type_recovery.h"
#include "core/scan_history_index.h"
#include "storage/sector_source.h"

namespace keldrin {
namespace {

constexpr uint32_t kUnit = 512;
constexpr uint64_t kPieceSectors = 65536 / kUnit;

// Walks the medium in 64 KiB pieces and offers each sector; returns the files carved.
uint64_t CarveSource(CFileTypeRecovery& engine, SectorSource& source) {
  std::vector<uint8_t> piece(kPieceSectors * kUnit);
  const uint64_t total = source.TotalSectors();
  uint64_t window_first = 0;
  uint64_t window_count = 0;
  uint64_t found = 0;
  engine.ClearCarvedStreamRanges();
  for (uint64_t s = 0; s < total;) {
    if (s < window_first || s >= window_first + window_count) {
      window_first = s;
      window_count = std::min(kPieceSectors, total - s);
      uint64_t got = 0;
      source.ReadSectors(window_count, window_first, kUnit, piece.data(), &got);
      if (got == 0) break;
      window_count = got;
    }
    uint64_t advance = 1;
    const uint8_t* sector = piece.data() + (s - window_first) * kUnit;
    if (engine.CarveAt(kUnit, sector, kUnit, s, s, total, -1, &source, &advance, &found) ==
        CancelCode) {
      break;
    }
    s += std::max<uint64_t>(advance, 1);
  }
  return found;
}

// The index under KELDRIN_DATA_HOME, read afresh and moved on to a new scan folder.
std::unique_ptr<bench::BenchScanContext> OpenScanFolder() {
  auto scan = std::make_unique<bench::BenchScanContext>(std::getenv("KELDRIN_DATA_HOME"));
  scan->history.NextFolder();
  return scan;
}

void BM_CarveRandomData(benchmark::State& state) {
  if (std::getenv("KELDRIN_DATA_HOME") == nullptr) {
    state.SkipWithError("set KELDRIN_DATA_HOME to a scratch folder");
    return;
  }
  auto scan = OpenScanFolder();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<uint8_t> data(bytes);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = rng();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, data.data() + i);
  }
  SectorSource source = MemorySource(std::move(data));
  uint64_t found = 0;
  for (auto _ : state) {
    CFileTypeRecovery engine(scan->context);
    found = CarveSource(engine, source);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(found);
}
BENCHMARK(BM_CarveRandomData)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_CarveImageFile(benchmark::State& state) {
  const char* image = std::getenv("KELDRIN_CARVE_IMAGE");
  if (image == nullptr || std::getenv("KELDRIN_DATA_HOME") == nullptr) {
    state.SkipWithError("set KELDRIN_CARVE_IMAGE and KELDRIN_DATA_HOME");
    return;
  }
  const char* out = std::getenv("KELDRIN_CARVE_OUT");
  uint64_t found = 0;
  uint64_t bytes = 0;
  double carve_seconds = 0;
  for (auto _ : state) {
    auto scan = OpenScanFolder();
    CFileTypeRecovery engine(scan->context);
    SectorSource source;
    if (engine.OpenImage(image, 'C') != kStatusOk || OpenImageSource(image, source) != 0) {
      state.SkipWithError("cannot open the image");
      return;
    }
    bytes = source.TotalSectors() * kUnit;
    const auto start = std::chrono::steady_clock::now();
    found = CarveSource(engine, source);
    carve_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out != nullptr) {
      std::vector<ScanRecord> records;
      engine.ListChildren(nullptr, 0, records);
      for (const ScanRecord& record : records) {
        engine.Recover(&record, std::string(out) + "/" + std::string(record.Name()), 0);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(found);
  state.counters["carve_s"] = carve_seconds;
}
BENCHMARK(BM_CarveImageFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin
