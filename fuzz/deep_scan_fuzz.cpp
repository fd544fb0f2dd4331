// The deep scan over a small image held in memory: the fast engine of its file system, the
// record and folder rebuilders and the carver over every sector, then every record listed and
// recovered into a scratch folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "engines/engine_factory.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keldrin::fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  if (size > (1u << 20)) return 0;
  fuzz::FreshData();
  auto engine = CreateEngineForMedium(fuzz::Context(), MemorySource(fuzz::WholeSectors(data, size)),
                                      'E', true);
  if (!engine || engine->Scan(nullptr) != kStatusOk) return 0;
  fuzz::ListRecover(*engine);
  return 0;
}
