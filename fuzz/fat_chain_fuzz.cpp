// The FAT chain walk over a small in-memory volume: the chains from the first clusters are
// followed until they meet a cluster already walked, and the allocation map is built and walked.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fat/fast_fat_recovery.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keldrin::fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  if (size > (4u << 20)) return 0;
  std::vector<uint8_t> bytes = fuzz::WholeSectors(data, size);
  const uint64_t sectors = bytes.size() / 512;
  CFastFatRecovery engine(fuzz::Context());
  if (engine.OpenSource(MemorySource(std::move(bytes)), 0, sectors, 0) != 0) return 0;
  const FatGeometry& g = engine.Geometry();
  const uint64_t limit = g.cluster_count + 2 < 65536 ? g.cluster_count + 2 : 65536;
  std::vector<bool> walked(limit, false);
  // A budget of lookups keeps one input cheap however large the FAT claims to be; the fuzzer
  // reaches far clusters by making the early chains jump there.
  constexpr uint32_t kMaxSteps = 2048;
  uint32_t steps = 0;
  for (uint32_t start = 0; start < limit && steps < kMaxSteps; ++start) {
    uint32_t cluster = start;
    while (cluster < limit && !walked[cluster] && steps++ < kMaxSteps) {
      walked[cluster] = true;
      uint32_t next = 0;
      if (engine.NextCluster(cluster, &next) != 0) break;
      uint32_t value = 0;
      engine.ReadFatEntry(next, &value);
      cluster = next;
    }
  }
  engine.BuildAllocationMap();
  fuzz::WalkFreeSpace(engine);
  return 0;
}
