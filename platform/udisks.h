// Reading a disk without root: UDisks2 hands out a read-only descriptor of a block device once
// polkit agrees (it asks the user for a password when the desktop's policy says so).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace keldrin::platform {

// UDisks2's object path of a block device node ("/dev/sdb1" ->
// "/org/freedesktop/UDisks2/block_devices/sdb1"); links are followed first.
std::string UDisksBlockObject(const std::string& device_path);

// Asks UDisks2 on the system bus for a read-only descriptor of the block device
// (org.freedesktop.UDisks2.Block.OpenForBackup), allowing polkit to ask the user. 0 and out set;
// EACCES when UDisks2 or polkit refused; ENOTSUP when UDisks2 is not there (a server, a
// container); another errno when the bus failed.
int32_t OpenThroughUDisks(const std::string& device_path, UniqueFd& out);

// The file system UDisks2 found on the block device (its IdType, IdVersion and IdLabel), which
// anyone may ask for. 0, or an errno (ENOTSUP: no UDisks2).
int32_t UDisksFileSystem(const std::string& device_path, std::string* type, std::string* version,
                         std::string* label);

// Whether UDisks2 runs (or can be started) on the system bus.
bool UDisksAvailable();

}  // namespace keldrin::platform
