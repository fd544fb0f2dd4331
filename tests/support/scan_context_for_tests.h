// Scan contexts for tests: a history index in a folder the test chose, so scan logs never reach
// the user's data folder and no test changes the environment to move them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/scan_context.h"
#include "core/scan_history_index.h"

namespace keldrin::testing {

class TestScanContext {
 public:
  // The index lives in data_folder/ScanLog/, as the program's does in its data folder.
  explicit TestScanContext(std::string data_folder, CheckpointPolicy checkpoint = {})
      : folder_(std::move(data_folder) + "/ScanLog/"), checkpoint_(checkpoint) {}
  TestScanContext(const TestScanContext&) = delete;
  TestScanContext& operator=(const TestScanContext&) = delete;

  const ScanContext& Context() const { return context_; }
  ScanHistoryIndex& History() { return *history_; }
  // Reads the index from its file again, as a program started afresh would; engines made
  // earlier see the reloaded index too.
  void Reload() { history_.emplace(folder_); }
  // Engines made after this save a deep scan's position as policy says.
  void SetCheckpoint(CheckpointPolicy policy) { context_ = ScanContext(*history_, policy); }

 private:
  std::string folder_;
  CheckpointPolicy checkpoint_;
  std::optional<ScanHistoryIndex> history_{std::in_place, folder_};
  ScanContext context_{*history_, checkpoint_};
};

// One context for the whole test program, in a temporary folder of its own, for tests that
// need an engine but look at no scan folder.
const ScanContext& ScratchScanContext();

}  // namespace keldrin::testing
