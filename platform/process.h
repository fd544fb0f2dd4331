// Process-level services for the command-line tool: terminals and Ctrl-C.
#pragma once

#include <cstdint>
#include <string>

namespace keldrin::platform {

bool IsTerminal(int fd);
// Terminal width in columns; 80 when unknown.
int TerminalColumns(int fd);

// After this, SIGINT and SIGTERM set a flag instead of killing the process; a second Ctrl-C
// while the flag is set ends the process at once, for a user who really wants out.
void InstallInterruptFlag();
bool InterruptRequested();
void ClearInterrupt();

// For programs with an event loop: from the first call on, SIGTERM, SIGINT and SIGHUP no longer
// kill the process but write their number as one byte into a pipe whose reading end this
// returns, so the loop can shut down in order. -1 when the pipe could not be made.
int TerminationSignalFd();
// The number of a signal waiting in that pipe, taken out of it; 0 when none is waiting.
int TakeTerminationSignal();

// Whether writing below `path` would write to the block device `device_path` (the device
// itself, one of its partitions, or the disk that holds it). False when either is unknown.
bool PathIsOnDevice(const std::string& path, const std::string& device_path);

}  // namespace keldrin::platform
