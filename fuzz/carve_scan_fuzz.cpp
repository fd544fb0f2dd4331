// The carving engine over a small image held in memory: every sector offered in order with the deep
// scan's stepping, then every carved file listed and recovered into a scratch folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "carving/file_type_recovery.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keldrin::fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  if (size > (1u << 20)) return 0;
  constexpr uint32_t kUnit = 512;
  const std::vector<uint8_t> bytes = fuzz::WholeSectors(data, size);
  fuzz::FreshData();
  fuzz::Context().History().NextFolder();
  CFileTypeRecovery engine(fuzz::Context());
  SectorSource source = MemorySource(bytes);
  if (engine.OpenMedium(source, 'E') != kStatusOk) return 0;
  const uint64_t total = source.TotalSectors();
  uint64_t found = 0;
  for (uint64_t s = 0; s < total;) {
    uint64_t advance = 1;
    engine.CarveAt(kUnit, bytes.data() + s * kUnit, kUnit, s, s, total, -1, &source, &advance,
                   &found);
    // The scan moves on by at least one sector whatever the engine answers.
    s += advance == 0 ? 1 : advance;
  }
  fuzz::ListRecover(engine);
  return 0;
}
