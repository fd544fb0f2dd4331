// Test-only crash points for the crash-recovery tests, armed from the environment when the
// program starts. Only the tests' copy of the command-line program links them; the product
// never reads these variables.
//
// $KELDRIN_TEST_KILL_AT names one write, as "POINT:N" (N counts from 1, per point):
//   flush:N       the N-th rewrite of a scan log's companion file (its ".tmp" copy),
//   records:N     the N-th write of buffered records to a scan log's main file,
//   index-save:N  the N-th save of the scan history index (its "config.tmp"),
//   rescue-read:N the N-th read of a rescue copy (nothing is torn: the process dies between
//                 two reads, wherever the copy happens to be).
//   recover:N     the N-th write of a recovered file's data.
// That write stops halfway (a torn record, half a text) and the process ends with SIGKILL, as a
// crash or a power cut in the middle of it would leave things. "recover-int:N" instead sends
// SIGINT before that write, as a Ctrl-C would, and lets the process answer it.
// $KELDRIN_TEST_CHECKPOINT_PIECES=N makes the deep scan save its position after every N pieces
// instead of every few seconds, so that the writes come in the same order in every run.
#pragma once

#include "platform/write_hooks.h"

namespace keldrin::platform {

// Reads both variables and installs the hooks (done once at start-up by this library itself).
void ArmTestFaultsFromEnvironment();

}  // namespace keldrin::platform
