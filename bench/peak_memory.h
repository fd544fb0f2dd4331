// Peak memory of a benchmark process, for the figures every engine benchmark reports.
#pragma once

#include <fstream>
#include <string>

namespace keldrin::bench {

// Peak resident set of this process in KiB (VmHWM), 0 when unknown.
inline long PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace keldrin::bench
