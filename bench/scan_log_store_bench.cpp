// Scan-log throughput: appending records against plain buffered writes of the same bytes,
// searching a large log by type, and browsing a large folder the way the results view does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/scan_log_store.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kAppendRecords = 1'000'000;

class BenchDir {
 public:
  BenchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("keldrin_bench_" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Folder() const { return path_.string() + "/"; }

 private:
  fs::path path_;
};

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string at -O2.
std::string Numbered(const char* prefix, uint32_t n, const char* suffix = "") {
  std::string text(prefix);
  text.append(std::to_string(n)).append(suffix);
  return text;
}

void FillRecord(ScanRecord* r, int64_t i) {
  r->engine_kind = 1;
  r->content_check_passed = 1;
  r->start_unit = static_cast<uint32_t>(i);
  r->size = static_cast<uint64_t>(i) * 4096;
  r->location = static_cast<uint64_t>(i) * 8;
  static const char* const kNames[] = {"IMG_0001.JPG", "report.docx", "song.mp3", "readme",
                                       "clip.mp4",     "backup.zip",  "data.xyz", "notes.txt"};
  r->SetName(kNames[i % 8]);
}

void BM_AppendThroughStore(benchmark::State& state) {
  BenchDir dir;
  for (auto _ : state) {
    {
      ScanLogStore store;
      store.OpenIn(dir.Folder(), "Fast_bench");
      for (int64_t i = 0; i < kAppendRecords; ++i) FillRecord(store.AppendRecord(), i);
      store.Flush();
    }
    state.PauseTiming();
    fs::remove(dir.Folder() + "Fast_bench");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kAppendRecords *
                          static_cast<int64_t>(kScanRecordBytes));
}
BENCHMARK(BM_AppendThroughStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same records written with stdio's own buffering: the yardstick for the store.
void BM_AppendPlainBufferedWrite(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.Folder() + "plain";
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (int64_t i = 0; i < kAppendRecords; ++i) {
      ScanRecord r = EmptyRecord();
      r.record_id = static_cast<uint32_t>(i + 1);
      FillRecord(&r, i);
      std::fwrite(&r, kScanRecordBytes, 1, f);
    }
    std::fclose(f);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kAppendRecords *
                          static_cast<int64_t>(kScanRecordBytes));
}
BENCHMARK(BM_AppendPlainBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchByType(benchmark::State& state, const char* pattern) {
  BenchDir dir;
  ScanLogStore store;
  store.OpenIn(dir.Folder(), "File_Type_bench");
  for (int64_t i = 0; i < kAppendRecords; ++i) FillRecord(store.AppendRecord(), i);
  store.Flush();
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<ScanRecord> out;
    store.SearchByType(pattern, out);
    found = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * kAppendRecords *
                          static_cast<int64_t>(kScanRecordBytes));
}
BENCHMARK_CAPTURE(BM_SearchByType, jpg, "*.jpg|*.jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchByType, other, "*.other")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchByType, all_documents,
                  "*.doc|*.xls|*.ppt|*.odt|*.ods|*.pdf|*.docx|*.xlsx|*.pptx|*.txt")
    ->Unit(benchmark::kMillisecond);

// 100,000 folders below the root, each with one file, and one folder (start unit 5, level 1)
// with 10,000 files. range(0) = 1: the big folder's children have consecutive ids (one
// directory read in one go); 0: every other id, so no two children are neighbours.
struct BrowseLog {
  BenchDir dir;
  ScanLogStore store;

  explicit BrowseLog(bool consecutive) {
    store.OpenIn(dir.Folder(), "Fast_browse");
    constexpr uint32_t kFolders = 100'000;
    constexpr uint32_t kChildren = 10'000;
    for (uint32_t i = 0; i < kFolders; ++i) {
      ScanRecord* folder = store.AppendRecord();
      folder->is_folder = 1;
      folder->start_unit = 1000 + i;
      folder->SetName(Numbered("DIR", i));
      store.AddRelation(2, 0, folder->record_id, folder->start_unit, folder->name);
      ScanRecord* file = store.AppendRecord();
      file->content_check_passed = 1;
      file->SetName(Numbered("f", i, ".txt"));
      store.AddRelation(1000 + i, 1, file->record_id, 0, nullptr);
    }
    for (uint32_t i = 0; i < kChildren; ++i) {
      ScanRecord* child = store.AppendRecord();
      child->content_check_passed = 1;
      child->SetName(Numbered("IMG_", kChildren - i, ".JPG"));
      store.AddRelation(5, 1, child->record_id, 0, nullptr);
      if (!consecutive) store.AppendRecord()->SetName("filler.bin");
    }
    store.Flush();
  }
};

void BM_ListChildrenBrowsing(benchmark::State& state) {
  BrowseLog log(state.range(0) != 0);
  for (auto _ : state) {
    std::vector<ScanRecord> out;
    log.store.ListChildren(5, 1, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ListChildrenBrowsing)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same listing when every Flush has to rewrite the relation map (something changed since
// the last one), which is what each listing would cost if unchanged maps were rewritten too.
void BM_ListChildrenAfterChange(benchmark::State& state) {
  BrowseLog log(true);
  for (auto _ : state) {
    log.store.AddRelation(7, 9, 1, 0, nullptr);
    std::vector<ScanRecord> out;
    log.store.ListChildren(5, 1, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ListChildrenAfterChange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin
