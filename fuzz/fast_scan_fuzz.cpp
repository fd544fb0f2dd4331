// The fast engines over a small in-memory volume: FAT or NTFS by its first bytes, scanned, its
// tree listed and every record recovered into a scratch folder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fat/fast_fat_recovery.h"
#include "fuzz/fuzz_support.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "storage/boot_sector.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keldrin::fuzz::PrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  // A whole volume bigger than this is no longer "small"; the fuzzer's length limit is set below.
  if (size > (8u << 20)) return 0;
  std::vector<uint8_t> bytes = fuzz::WholeSectors(data, size);
  const uint64_t sectors = bytes.size() / 512;
  fuzz::FreshData();
  if (IsNtfsBootSector(bytes)) {
    CFastNtfsRecovery engine(fuzz::Context());
    if (engine.OpenSource(MemorySource(std::move(bytes)), 0, 0) != 0) return 0;
    if (engine.Scan(nullptr) == 0) fuzz::ListRecover(engine);
  } else if (IsFatBootSector(bytes)) {
    CFastFatRecovery engine(fuzz::Context());
    if (engine.OpenSource(MemorySource(std::move(bytes)), 0, sectors, 0) != 0) return 0;
    if (engine.Scan(nullptr) == 0) fuzz::ListRecover(engine);
  }
  return 0;
}
