// Paces an engine's progress reports: a scan reports at most once per interval, so a fast walk
// over millions of entries does not spend its time redrawing a progress bar.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace keldrin {

class ReportClock {
 public:
  explicit ReportClock(uint64_t interval_ms = 5000)
      : interval_ms_(interval_ms), last_(platform::MonotonicMs()) {}
  // True once the interval has passed since the last true answer (or since construction).
  bool Due() {
    const uint64_t now = platform::MonotonicMs();
    if (now - last_ < interval_ms_) return false;
    last_ = now;
    return true;
  }

 private:
  uint64_t interval_ms_;
  uint64_t last_;
};

}  // namespace keldrin
