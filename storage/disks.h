// Disk numbering, partition enumeration and the boot-area tests.
#pragma once

#include <cstdint>
#include <string>

namespace keldrin {

// Device path (or image file path, for an image that stands as a disk) of disk number n;
// empty when there is no such disk.
std::string DiskPath(int32_t disk_number);

}  // namespace keldrin
