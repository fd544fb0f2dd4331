// Professional NTFS engine fed as the deep scan feeds it, over a volume of about 100,000 MFT
// records (bench/make_ntfs_bench_image.sh) quick-formatted again with 1 KiB clusters. Reports
// the time per record offered, the medium read rate and the peak resident memory.
// KELDRIN_PRO_NTFS_BENCH_IMAGE names a reformatted image to use instead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "tests/support/ntfs_images.h"

namespace {

namespace fs = std::filesystem;

// The reformatted image is found in this order: the environment, a copy left in the temp folder,
// or one built now from the filled volume.
std::string BenchImage() {
  if (const char* given = std::getenv("KELDRIN_PRO_NTFS_BENCH_IMAGE")) return given;
  fs::path image = fs::temp_directory_path() / "keldrin_ntfs_bench_100k_reformatted.img";
  if (fs::exists(image)) return image.string();
  fs::path filled = fs::temp_directory_path() / "keldrin_ntfs_bench_100k.img";
  std::string script = (fs::path(__FILE__).parent_path() / "make_ntfs_bench_image.sh").string();
  // An existing filled image is reused; the script runs only when it is missing.
  if (!fs::exists(filled) &&
      std::system((script + " '" + filled.string() + "' >/dev/null 2>&1").c_str()) != 0) {
    return {};
  }
  // Building under a ".part" name and renaming it at the end means an interrupted build never
  // leaves a file at the final name, which the existence check above would accept.
  fs::path building = image.string() + ".part";
  // The sparse copy keeps the file's unwritten areas unallocated; mkntfs with -Q formats quickly
  // without zeroing the volume, with 1 KiB clusters, and -F lets it format a plain file.
  std::string reformat = "cp --sparse=always '" + filled.string() + "' '" + building.string() +
                         "' && mkntfs -q -F -Q -c 1024 '" + building.string() + "' >/dev/null 2>&1";
  if (std::system(reformat.c_str()) != 0) return {};
  fs::rename(building, image);
  return image.string();
}

void BM_ProfessionalNtfsFeed(benchmark::State& state) {
  static const std::string image = BenchImage();
  if (image.empty()) {
    state.SkipWithError("no benchmark image (needs root, mkntfs, ntfs-3g, python3)");
    return;
  }
  fs::path logs = fs::temp_directory_path() / "keldrin_pro_ntfs_bench_logs";
  fs::create_directories(logs);
  keldrin::testing::RecordFeedCounts counts;
  uint64_t sectors = 0, found = 0;
  keldrin::bench::BenchScanContext scan(logs.string());
  for (auto _ : state) {
    keldrin::CProfessionalNtfsRecovery engine(scan.context);
    keldrin::SectorSource source;
    // Reset on each iteration, so the counters report the last run.
    counts = {};
    // The engine and a separate sector source both open the image; the deep scan must be started
    // before any record is offered, and any nonzero step skips the benchmark.
    if (engine.OpenImage(image, 0) != 0 || keldrin::OpenImageSource(image, source) != 0 ||
        engine.BeginDeepScanIn(logs.string() + "/", nullptr) != 0 ||
        keldrin::testing::FeedNtfsRecords(source, 0, source.TotalSectors(), engine, &counts) != 0) {
      state.SkipWithError("feed failed");
      return;
    }
    sectors = source.TotalSectors();
    found = engine.GetRecordCount();
  }
  state.counters["records_offered"] = static_cast<double>(counts.offered);
  state.counters["items_found"] = static_cast<double>(found);
  // Inverted rate of offered records times 1e-6 gives microseconds per record offered.
  state.counters["us_per_record"] = benchmark::Counter(
      static_cast<double>(counts.offered) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The medium size in MiB per iteration over elapsed time gives MiB per second.
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(sectors) * 512 / 1048576,
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = keldrin::bench::PeakResidentMiB();
  fs::remove_all(logs);
}
BENCHMARK(BM_ProfessionalNtfsFeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
