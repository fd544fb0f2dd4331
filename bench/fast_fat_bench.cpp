// Fast scan of a large FAT32 volume: 100,000 files in 1,000 folders, about 3,000 deleted.
// The volume is made by bench/make_fat_bench_image.sh; its path comes from
// KELDRIN_FAT_BENCH_IMAGE (default /tmp/keldrin_fat_bench.img) and it is built when missing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "core/scan_history_index.h"
#include "fat/fast_fat_recovery.h"
#include "storage/sector_source.h"

namespace keldrin {
namespace {

// Uses the path as given when the file exists; otherwise runs the build script that sits next to
// this source (found through __FILE__) to make the volume there.
std::string ImagePath() {
  const char* env = std::getenv("KELDRIN_FAT_BENCH_IMAGE");
  std::string path = env ? env : "/tmp/keldrin_fat_bench.img";
  if (!std::filesystem::exists(path)) {
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "make_fat_bench_image.sh").string();
    // A failed build gives an empty path, which PrepareImage turns into a skipped benchmark.
    if (std::system(("bash '" + script + "' '" + path + "'").c_str()) != 0) return {};
  }
  return path;
}

// Counts how often each byte offset is read, to show that no directory cluster is read twice.
class CountingBackend final : public SectorBackend {
 public:
  explicit CountingBackend(std::shared_ptr<SectorBackend> inner) : inner_(std::move(inner)) {}
  // Each call is counted under its starting offset before it is passed on, so a read that fails
  // still counts.
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    ++reads_[offset];
    return inner_->ReadAt(buffer, n, offset, got);
  }
  uint64_t SizeBytes() const override { return inner_->SizeBytes(); }
  // Counts distinct offsets read more than once; with reads {0: 1, 4096: 3} this gives 1, while
  // Reads gives 4.
  uint64_t RepeatedOffsets() const {
    uint64_t repeated = 0;
    for (const auto& [offset, count] : reads_) repeated += count > 1;
    return repeated;
  }
  uint64_t Reads() const {
    uint64_t total = 0;
    for (const auto& [offset, count] : reads_) total += count;
    return total;
  }

 private:
  std::shared_ptr<SectorBackend> inner_;
  // Keyed by starting offset only, so two overlapping reads that start at different offsets are
  // not counted as repeats.
  std::map<uint64_t, uint64_t> reads_;
};

// Static, so one history index under the temp folder is built once per process and shared by every
// iteration of both benchmarks.
const ScanContext& ScratchContext() {
  static bench::BenchScanContext scratch(
      (std::filesystem::temp_directory_path() / "keldrin_fat_bench_data").string());
  return scratch.context;
}

// The volume's path, with the scan logs sent to a scratch folder; empty (and the benchmark
// skipped) when the volume cannot be made.
std::string PrepareImage(benchmark::State& state) {
  std::string image = ImagePath();
  if (image.empty()) {
    state.SkipWithError("benchmark volume could not be made");
    return {};
  }
  return image;
}

void BM_FastFatScan(benchmark::State& state) {
  std::string image = PrepareImage(state);
  if (image.empty()) return;
  uint64_t records = 0, units = 0;
  for (auto _ : state) {
    CFastFatRecovery engine(ScratchContext());
    // A null callback runs the scan without progress reports; any nonzero status from opening or
    // scanning skips the whole benchmark.
    if (engine.OpenImage(image, 0) != 0 || engine.Scan(nullptr) != 0) {
      state.SkipWithError("scan failed");
      return;
    }
    records = engine.GetRecordCount();
    units = engine.DirectoryUnitsRead();
    // The byte rate counts only directory clusters read (units times cluster size), not the whole
    // volume, so it measures directory throughput.
    state.SetBytesProcessed(state.bytes_processed() +
                            static_cast<int64_t>(units * engine.Geometry().cluster_bytes));
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["directory_units"] = static_cast<double>(units);
  // VmHWM is the peak for the whole process, so it also covers any benchmark that ran earlier.
  state.counters["peak_rss_MiB"] = bench::PeakResidentMiB();
}
BENCHMARK(BM_FastFatScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FastFatScanReadsEachDirectoryClusterOnce(benchmark::State& state) {
  std::string image = PrepareImage(state);
  if (image.empty()) return;
  for (auto _ : state) {
    SectorSource plain;
    if (OpenImageSource(image, plain) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t total = plain.TotalSectors();
    auto counting = std::make_shared<CountingBackend>(
        std::shared_ptr<SectorBackend>(plain.backend(), [](SectorBackend*) {}));
    CFastFatRecovery engine(ScratchContext());
    engine.OpenSource(SectorSource(counting, total), 0, total, 0);
    engine.Scan(nullptr);
    // These counters are overwritten on each iteration and show the last run.
    state.counters["reads"] = static_cast<double>(counting->Reads());
    state.counters["offsets_read_twice"] = static_cast<double>(counting->RepeatedOffsets());
    state.counters["directory_units"] = static_cast<double>(engine.DirectoryUnitsRead());
  }
}
BENCHMARK(BM_FastFatScanReadsEachDirectoryClusterOnce)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace keldrin
