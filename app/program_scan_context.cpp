#include "app/program_scan_context.h"

#include <memory>

#include "core/scan_history_index.h"
#include "platform/platform.h"
#include "platform/write_hooks.h"

namespace keldrin {
namespace {

struct ProgramContext {
  ScanHistoryIndex history{platform::UserDataFolder() + "/ScanLog/"};
  // The crash tests' copy of the program asks for saves by piece count; the product saves by
  // time.
  ScanContext context{history, CheckpointPolicy{.pieces = platform::TestCheckpointPieces()}};
};

std::unique_ptr<ProgramContext>& Slot() {
  static std::unique_ptr<ProgramContext> slot;
  return slot;
}

}  // namespace

ScanContext& ProgramScanContext() {
  auto& slot = Slot();
  if (!slot) slot = std::make_unique<ProgramContext>();
  return slot->context;
}

void ResetProgramScanContext() { Slot().reset(); }

}  // namespace keldrin
