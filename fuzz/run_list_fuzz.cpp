// The run-list decoder on a non-resident attribute whose header is fixed and whose run list is
// the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/ntfs_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin::ntfs;
  if (size < 2) return 0;
  // Byte 0 chooses the volume size (0 = unknown), byte 1 the run-list offset in the header.
  const uint64_t cluster_limit = data[0] == 0 ? 0 : uint64_t{1} << (data[0] % 48);
  const uint16_t runs_offset = static_cast<uint16_t>(0x40 + (data[1] % 0x40));
  std::vector<uint8_t> bytes(runs_offset + size - 2, 0);
  const uint32_t type = kAttrData;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  std::memcpy(&bytes[0], &type, 4);
  std::memcpy(&bytes[4], &length, 4);
  bytes[8] = 1;  // non-resident
  std::memcpy(&bytes[0x20], &runs_offset, 2);
  std::memcpy(bytes.data() + runs_offset, data + 2, size - 2);

  Attribute attribute;
  attribute.type = type;
  attribute.length = length;
  attribute.non_resident = true;
  attribute.bytes = bytes;
  std::vector<DataRun> runs;
  const RunListEnd end = DecodeRunList(attribute, cluster_limit, runs);
  (void)end;
  for (const DataRun& run : runs) {
    if (run.length == 0) __builtin_trap();
    if (cluster_limit && !run.sparse &&
        (run.lcn >= cluster_limit || run.length > cluster_limit - run.lcn)) {
      __builtin_trap();
    }
  }
  TotalClusters(runs);
  return 0;
}
