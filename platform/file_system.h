// Questions about the file system that will receive a file this program writes, about which
// files or devices are the same underneath, and reads that bypass the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace keldrin::platform {

// Whether two paths name the same file (device and inode); false when either is missing.
bool SameFile(const std::string& a, const std::string& b);
// Opens a file or block device read-only with O_DIRECT: reads bypass the page cache, so a read of
// one sector asks the device for that sector alone (a cached read fetches the whole page around
// it, and fails with it). Offsets, lengths and buffers must be aligned to kDirectAlignment.
// EINVAL where the file system does not support it (tmpfs).
int32_t OpenReadOnlyDirect(const std::string& path, UniqueFd& out);
inline constexpr std::size_t kDirectAlignment = 4096;
bool IsRegularFile(int fd);
// The file behind a loop block device ("/dev/loop0" -> "/tmp/card.img"); empty otherwise.
std::string LoopBackingFile(const std::string& device_path);

enum class NodeKind {
  kRegular,
  kBlockDevice,
  kCharacterDevice,
  kDirectory,
  kPipe,
  kSocket,
  kOther
};
// What path names, symbolic links followed (stat); 0 or the errno value (ENOENT, ELOOP, ...).
int32_t KindOfPath(const std::string& path, NodeKind* kind);

// Whether writing below path would write into the regular file image_path: through a loop
// device backed by it (or a partition of one) that is mounted over path, or through a file
// system driver that mounted the image file itself.
bool PathIsInsideImage(const std::string& path, const std::string& image_path);

// The file system that would hold a new file at path (its nearest existing folder counts when
// the path does not exist yet).
struct FileSystemFacts {
  bool is_fat = false;  // any FAT variant: vfat, msdos, a FUSE FAT driver
  std::string type;     // the mount table's type name, e.g. "vfat", "fuse.fusefat", "ext4"
  std::string device;   // the mounted block device, when the mount table names one
  bool free_known = false;
  uint64_t free_bytes = 0;  // what an unprivileged writer may use (statvfs f_bavail)
};
int32_t QueryFileSystemAt(const std::string& path, FileSystemFacts* out);

}  // namespace keldrin::platform
