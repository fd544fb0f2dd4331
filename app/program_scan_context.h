// The program's own scan context: the history index in the per-user data folder, loaded on
// first use. Only the top of the programs (the command line, the desktop windows) reaches it;
// the engines get the context they are created with.
#pragma once

#include "core/scan_context.h"

namespace keldrin {

ScanContext& ProgramScanContext();
// Forgets it, so that the next call loads the index of the data folder again (window tests
// that change the data folder).
void ResetProgramScanContext();

}  // namespace keldrin
