// Small helpers the benchmarks share.
#pragma once

#include <fstream>
#include <string>

#include "core/scan_context.h"
#include "core/scan_history_index.h"

namespace keldrin::bench {

// A scan context whose history index lives in data_folder/ScanLog/, for engines under test.
struct BenchScanContext {
  explicit BenchScanContext(const std::string& data_folder) : history(data_folder + "/ScanLog/") {}
  ScanHistoryIndex history;
  ScanContext context{history};
};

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
