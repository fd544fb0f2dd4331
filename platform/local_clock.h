// Readings of this machine's local clock: the form FAT entries and the dates inside files keep
// their times in.
#pragma once

#include <cstdint>

namespace keldrin::platform {

// A FILETIME in UTC as the reading of the local clock at that instant, again as a FILETIME.
// 0 stays 0.
uint64_t UtcToLocalReading(uint64_t filetime);

}  // namespace keldrin::platform
