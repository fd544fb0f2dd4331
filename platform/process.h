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

// Whether writing below `path` would write to the block device `device_path` (the device
// itself, one of its partitions, or the disk that holds it). False when either is unknown.
bool PathIsOnDevice(const std::string& path, const std::string& device_path);

}  // namespace keldrin::platform
