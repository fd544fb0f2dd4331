// Small helpers the benchmarks share.
#pragma once

#include <fstream>
#include <string>

namespace keldrin::bench {

// The process's peak resident memory so far, in MiB (VmHWM); 0 when it cannot be read.
inline double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace keldrin::bench
