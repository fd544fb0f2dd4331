// Folder rebuilding after a reformat: the fast-FAT benchmark volume (100,000 files with long
// names in 1,000 folders, FAT32) formatted again with mkfs.vfat, then every sector of it offered
// to the professional FAT engine as the deep scan does. The reformatted copy lives at
// KELDRIN_PROFAT_BENCH_IMAGE (default /tmp/keldrin_profat_bench.img) and is made when missing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/scan_history_index.h"
#include "fat/professional_fat_recovery.h"
#include "storage/sector_source.h"
#include "tests/support/directory_feed.h"

namespace keldrin {
namespace {

std::string ImagePath() {
  const char* env = std::getenv("KELDRIN_PROFAT_BENCH_IMAGE");
  std::string path = env ? env : "/tmp/keldrin_profat_bench.img";
  if (!std::filesystem::exists(path)) {
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "make_fat_bench_image.sh").string();
    std::string command =
        "bash '" + script + "' '" + path + "' && mkfs.vfat -F 32 -s 1 '" + path + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return {};
  }
  return path;
}

void BM_RebuildReformattedVolume(benchmark::State& state) {
  std::string image = ImagePath();
  if (image.empty()) {
    state.SkipWithError("benchmark volume could not be made");
    return;
  }
  const auto data = std::filesystem::temp_directory_path() / "keldrin_profat_bench_data";
  std::filesystem::remove_all(data);
  bench::BenchScanContext scan(data.string());
  uint64_t records = 0, sectors = 0, files = 0;
  int run = 0;
  for (auto _ : state) {
    CProfessionalFatRecovery engine(scan.context);
    SectorSource source;
    // A log of its own per run: the default name only changes once a minute.
    std::string log = "Pro_Fat_bench_" + std::to_string(run++);
    if (engine.OpenImage(image, 0) != 0 || engine.StartLog(log.c_str()) != 0 ||
        engine.SeedFromBootSector() != 0 || OpenImageSource(image, source) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    sectors = source.TotalSectors();
    testing::FeedDirectorySectors(engine, source, 0, sectors);
    engine.Finish();
    records = engine.GetRecordCount();
    uint32_t count = 0;
    engine.CountFiles(nullptr, 0, &count);
    files = count;
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(sectors * 512));
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["files_under_root"] = static_cast<double>(files);
  state.counters["peak_rss_MiB"] = bench::PeakResidentMiB();
}
BENCHMARK(BM_RebuildReformattedVolume)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace keldrin
