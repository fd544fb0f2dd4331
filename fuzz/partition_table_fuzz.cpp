// The MBR/GPT reader over an in-memory disk whose sectors come from the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  SectorSource source = MemorySource(fuzz::WholeSectors(data, size));
  const uint64_t total = source.TotalSectors();
  PartitionTable table = ReadPartitionTable(source);
  for (const TableEntry& e : table.entries) {
    // Every listed partition lies inside the medium.
    if (e.first_sector > total || e.length > total - e.first_sector) __builtin_trap();
  }
  return 0;
}
