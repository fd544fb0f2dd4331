// Seams for the crash-recovery tests. The product installs nothing here: every call does nothing
// and the deep scan saves its position by time. The tests' copy of the command-line program links
// the kill points (test_faults), which install themselves from the environment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldrin::platform {

// The writes a crash test may interrupt, and the reads of a rescue copy between which it may
// end the process.
enum class KillPoint { kLogFlush, kLogRecords, kIndexSave, kRescueRead, kRecoveredData };

// Called before one write of size bytes at offset of fd; may write part of it and end the process.
using KillPointHook = void (*)(KillPoint point, int fd, const void* data, std::size_t size,
                               uint64_t offset);
void SetKillPointHook(KillPointHook hook);

// Gives the installed hook (if any) its chance before the write; otherwise returns at once and
// the caller writes as usual.
void KillPointWrite(KillPoint point, int fd, const void* data, std::size_t size, uint64_t offset);
// The same for a point that writes nothing: the hook may only end the process there.
inline void KillPointReached(KillPoint point) { KillPointWrite(point, -1, nullptr, 0, 0); }

// Pieces between two saved positions of the deep scan that a crash test asked for, so that its
// writes come in the same order in every run; 0 (the product's) saves by time.
void SetTestCheckpointPieces(uint64_t pieces);
uint64_t TestCheckpointPieces();

}  // namespace keldrin::platform
