// Test-only crash points for the crash-recovery tests, set through the environment and read once.
// Outside those tests the variables are unset and every call here does nothing.
//
// $KELDRIN_TEST_KILL_AT names one write, as "POINT:N" (N counts from 1, per point):
//   flush:N       the N-th rewrite of a scan log's companion file (its ".tmp" copy),
//   records:N     the N-th write of buffered records to a scan log's main file,
//   index-save:N  the N-th save of the scan history index (its "config.tmp"),
//   recover:N     the N-th write of a recovered file's data.
// That write stops halfway (a torn record, half a text) and the process ends with SIGKILL, as a
// crash or a power cut in the middle of it would leave things. "recover-int:N" instead sends
// SIGINT before that write, as a Ctrl-C would, and lets the process answer it.
// $KELDRIN_TEST_CHECKPOINT_PIECES=N makes the deep scan save its position after every N pieces
// instead of every few seconds, so that the writes come in the same order in every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldrin::platform {

enum class KillPoint { kLogFlush, kLogRecords, kIndexSave, kRecoveredData };

// Counts one write of size bytes at offset of fd for point. When it is the chosen one, writes
// its first half (plus a byte, so that a whole number of records is never written) and kills the
// process; otherwise returns and the caller writes as usual.
void KillPointWrite(KillPoint point, int fd, const void* data, std::size_t size, uint64_t offset);

// The pieces between two saved positions that the test asked for, 0 when none.
uint64_t TestCheckpointPieces();

}  // namespace keldrin::platform
