/*
 * Reads and writes ScanRecord's fixed name array and builds zeroed records; stored names are cut
 * at a UTF-8 boundary so a terminating NUL always fits.
 */
#include "core/scan_record.h"

#include <cstring>

#include "platform/platform.h"

namespace keldrin {

std::string_view ScanRecord::Name() const {
  return std::string_view(name, strnlen(name, kRecordNameBytes));
}

void ScanRecord::SetName(std::string_view text) {
  std::string cut = platform::CutUtf8(text, kRecordNameBytes - 1);
  // Zeroing first clears the tail of a longer previous name.
  std::memset(name, 0, kRecordNameBytes);
  std::memcpy(name, cut.data(), cut.size());
}

ScanRecord EmptyRecord() {
  ScanRecord r;
  std::memset(&r, 0, sizeof r);
  return r;
}

}  // namespace keldrin
