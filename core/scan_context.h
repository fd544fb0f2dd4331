// What a scan needs from whoever runs it: the history index that numbers the scan folders and
// keeps a deep scan's position, and how often that position is saved. The program keeps one
// for its data folder; tests, benchmarks and fuzz targets make their own wherever they like.
// Engines get it from whoever creates them and never look for one themselves.
#pragma once

#include <cstdint>
#include <string>

#include "core/scan_history_index.h"

namespace keldrin {

struct CheckpointPolicy {
  // Milliseconds between two saves of a deep scan's position (0: only when the scan ends).
  uint64_t interval_ms = 5000;
  // Saves after every so many pieces instead (0: by time), so that a crash test sees the same
  // saves in every run.
  uint64_t pieces = 0;
};

class ScanContext {
 public:
  explicit ScanContext(ScanHistoryIndex& history, CheckpointPolicy checkpoint = {})
      : history_(&history), checkpoint_(checkpoint) {}

  ScanHistoryIndex& History() const { return *history_; }
  // The folder of the scan in progress, ending with '/': it follows the index as it moves on.
  std::string ScanFolder() const { return history_->CurrentFolder(); }
  // The folder that holds every scan folder (and preview copies), ending with '/'.
  const std::string& ScanLogFolder() const { return history_->ScanLogFolder(); }
  const CheckpointPolicy& Checkpoint() const { return checkpoint_; }

 private:
  ScanHistoryIndex* history_;
  CheckpointPolicy checkpoint_;
};

}  // namespace keldrin
