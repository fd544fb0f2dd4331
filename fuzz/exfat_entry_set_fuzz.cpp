// The exFAT entry-set reader, the up-case table and name hashes, and the deep scan's
// directory-sector test over arbitrary directory data, walked the way the engines walk a
// directory: a set that parses is stepped over whole.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exfat/exfat_format.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  if (size < 1) return 0;
  // The first byte picks the name limit, so that cutting at every width is tried.
  const std::size_t max_name = 1 + data[0] % 259;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    exfat::LooksLikeDirectorySector(bytes.subspan(at, 512));
  }
  // The same bytes as an up-case table: the hashes below are made over it when it loads.
  exfat::UpcaseTable table;
  table.Load(bytes);
  for (std::size_t off = 0; off + exfat::kEntryBytes <= bytes.size();) {
    exfat::FileSet set;
    const auto rest = bytes.subspan(off);
    if (exfat::ParseFileSet(rest, &set, max_name) != exfat::SetStatus::kOk) {
      off += exfat::kEntryBytes;
      continue;
    }
    if (set.entry_count < 3 || set.entry_count * exfat::kEntryBytes > rest.size() ||
        set.name.size() > max_name || set.name_length == 0) {
      __builtin_trap();
    }
    // The name is whole UTF-8: it converts back without replacement characters it did not have.
    if (platform::CutUtf8(set.name, set.name.size()) != set.name) __builtin_trap();
    if (set.name_units.size() != set.name_length) __builtin_trap();
    exfat::NameHashMatches(set, table);
    off += set.entry_count * exfat::kEntryBytes;
  }
  return 0;
}
