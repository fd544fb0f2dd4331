// The exFAT boot region reader over arbitrary first bytes of a volume: whatever it accepts must
// describe a volume whose clusters can be located without overflow or division by zero.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exfat/exfat_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> bytes(data, size);
  exfat::Volume single;
  exfat::CheckBootSector(bytes, &single);
  const exfat::BootResult result = exfat::ParseBootRegion(bytes);
  if (!result.ok()) return 0;
  const exfat::Volume& v = result.volume;
  if (v.bytes_per_sector < 512 || v.bytes_per_sector > 4096 || v.sectors_per_cluster == 0 ||
      v.ClusterBytes() > (32u << 20) || v.cluster_count == 0 || !v.InHeap(v.root_cluster) ||
      v.cluster_heap_offset < v.fat_offset + uint64_t{v.fat_length} * v.number_of_fats) {
    __builtin_trap();
  }
  // The last cluster lies inside the volume.
  const uint64_t last = v.ClusterOffset(v.cluster_count + 1) / v.bytes_per_sector;
  if (last + v.sectors_per_cluster > v.volume_length) __builtin_trap();
  return 0;
}
