// One MFT record: header, update sequence, attribute walk and every attribute reader on what
// the walk hands out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/ntfs_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  using namespace keldrin::ntfs;
  if (size == 0) return 0;
  // The first byte picks the record size the engine would read, the rest is the record.
  const std::size_t record_size = (data[0] & 1) ? 4096 : 1024;
  const uint64_t cluster_limit = data[0] >> 1;
  std::vector<uint8_t> record(data + 1, data + 1 + std::min(size - 1, record_size));
  record.resize(record_size, 0);

  HasFileSignature(record);
  ReadRecordHeader(record);
  if (ApplyFixup(record) == Fixup::kInvalid) return 0;
  const std::span<const uint8_t> view(record);
  AttributeWalker walker(view);
  std::vector<DataRun> runs;
  for (int guard = 0; guard < 4096; ++guard) {
    auto attribute = walker.Next();
    if (!attribute) break;
    if (attribute->offset > record.size() ||
        attribute->bytes.size() > record.size() - attribute->offset) {
      __builtin_trap();
    }
    if (auto value = ResidentValue(*attribute)) {
      if (attribute->type == kAttrAttributeList) ParseAttributeList(*value);
    }
    if (attribute->type == kAttrFileName) ReadFileName(*attribute);
    if (ReadNonResidentHeader(*attribute)) {
      runs.clear();
      DecodeRunList(*attribute, cluster_limit, runs);
      TotalClusters(runs);
    }
  }
  FindAttribute(view, kAttrData, true);
  FindAttribute(view, kAttrFileName, false);
  return 0;
}
