// The scan log store reopening a log whose main file, "_Relation" and "_DirInfo" companions
// come from the input, then browsing it the way the programs do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/scan_log_store.h"
#include "fuzz/fuzz_support.h"

namespace {

void WriteFile(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Splits off a piece whose length is the next two bytes (little-endian), cut to what is left.
std::pair<const uint8_t*, std::size_t> Take(const uint8_t*& data, std::size_t& size) {
  if (size < 2) return {data, 0};
  std::size_t n = data[0] | (std::size_t{data[1]} << 8);
  data += 2;
  size -= 2;
  n = std::min(n, size);
  auto piece = std::make_pair(data, n);
  data += n;
  size -= n;
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::string folder = fuzz::EmptyScratch("log");
  const auto relation = Take(data, size);
  const auto dir_info = Take(data, size);
  WriteFile(folder + "/log", data, size);
  WriteFile(folder + "/log_Relation", relation.first, relation.second);
  WriteFile(folder + "/log_DirInfo", dir_info.first, dir_info.second);

  ScanLogStore store;
  if (store.OpenIn(folder, "log") != 0) return 0;
  std::vector<ScanRecord> out;
  uint32_t count = 0;
  std::size_t keys = 0;
  for (const auto& [key, ids] : store.Relations()) {
    if (++keys > 64) break;
    const auto unit = static_cast<uint32_t>(key & 0xFFFFFFFF);
    const auto level = static_cast<uint32_t>(key >> 32);
    out.clear();
    store.ListChildren(unit, level, out);
    store.CountFiles(unit, level, &count);
  }
  const uint64_t total = std::min<uint64_t>(store.TotalRecords(), 64);
  for (uint32_t id = 1; id <= total; ++id) {
    ScanRecord record;
    if (store.ReadRecord(id, &record) != 0) continue;
    out.clear();
    store.GetFullPath(record, out);
    store.ListChildren(record.start_unit, 1, out);
  }
  out.clear();
  store.SearchByType("*.jpg", out);
  store.ListChildren(0, 0, out);
  return 0;
}
