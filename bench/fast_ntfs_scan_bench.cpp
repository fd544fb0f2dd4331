// Fast NTFS scan over a volume of about 100,000 MFT records, built once by
// bench/make_ntfs_bench_image.sh (root, mkntfs, ntfs-3g) or named by KELDRIN_NTFS_BENCH_IMAGE.
// Reports the time per MFT record and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "ntfs/fast_ntfs_recovery.h"

namespace {

namespace fs = std::filesystem;

std::string BenchImage() {
  // A named image is returned without checking that it exists.
  if (const char* given = std::getenv("KELDRIN_NTFS_BENCH_IMAGE")) return given;
  fs::path image = fs::temp_directory_path() / "keldrin_ntfs_bench_100k.img";
  if (!fs::exists(image)) {
    std::string script = (fs::path(__FILE__).parent_path() / "make_ntfs_bench_image.sh").string();
    // The script's output is discarded; a nonzero exit gives an empty path and the benchmark is
    // skipped.
    if (std::system((script + " '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0) {
      return {};
    }
  }
  return image.string();
}

void BM_FastNtfsScan(benchmark::State& state) {
  // Static, so the image is found or built once per process, however often the benchmark runs.
  static const std::string image = BenchImage();
  if (image.empty()) {
    state.SkipWithError("no benchmark image (needs root, mkntfs, ntfs-3g, python3)");
    return;
  }
  fs::path logs = fs::temp_directory_path() / "keldrin_ntfs_bench_logs";
  fs::create_directories(logs);
  keldrin::bench::BenchScanContext scan(logs.string());
  uint64_t records = 0, found = 0;
  for (auto _ : state) {
    keldrin::CFastNtfsRecovery engine(scan.context);
    if (engine.OpenImage(image, 0) != 0 || engine.ScanInto(logs.string() + "/") != 0) {
      state.SkipWithError("scan failed");
      return;
    }
    const auto& g = engine.Geometry();
    // MFT clusters times sectors per cluster, divided by sectors per record; for example 25,000
    // clusters times 8 divided by 2 gives 100,000 records.
    records = keldrin::ntfs::TotalClusters(engine.MftRuns()) * g.sectors_per_cluster /
              g.sectors_per_record;
    found = engine.GetRecordCount();
  }
  state.counters["mft_records"] = static_cast<double>(records);
  state.counters["items_found"] = static_cast<double>(found);
  // The iteration-invariant rate inverted gives elapsed seconds divided by records times 1e-9 per
  // iteration, that is nanoseconds per MFT record.
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = keldrin::bench::PeakResidentMiB();
  // The logs are removed only after every iteration has run.
  fs::remove_all(logs);
}
BENCHMARK(BM_FastNtfsScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
