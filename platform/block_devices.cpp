/*
 * Reads Linux disk information for listing and probing: whole disks and their partitions from
 * sysfs, mount points from mountinfo, free space through statvfs, file system type through
 * libblkid, and drive geometry through an ioctl. Every path starts from a DeviceRoots value, so
 * sysfs, /dev and mountinfo can be pointed elsewhere. One process-wide copy of the roots is kept
 * under a mutex; CurrentDeviceRoots hands out a copy, and the listing functions read only the
 * roots passed to them. Failures come back as errno values, which DeviceErrorText turns into a
 * message for the user.
 */
#include "platform/block_devices.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/platform.h"
#include "platform/udisks.h"

namespace keldrin::platform {
namespace fs = std::filesystem;

namespace {

// Replaced and read only under g_roots_mutex and returned by value, so a caller keeps one
// consistent set even if SetDeviceRoots runs while it works.
std::mutex g_roots_mutex;
DeviceRoots g_roots;

// First line of a small sysfs attribute, without its newline; false when it cannot be read.
bool ReadLine(const fs::path& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *out);
  return true;
}

// stoull skips leading blanks and stops at the first non-digit, so "12 extra" gives 12; text with
// no digits, or a value beyond 64 bits, throws and becomes false.
bool ReadNumber(const fs::path& path, uint64_t* out) {
  std::string text;
  if (!ReadLine(path, &text)) return false;
  try {
    std::size_t used = 0;
    *out = std::stoull(text, &used);
    return used > 0;
  } catch (...) {
    return false;
  }
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Filters /sys/block entries by name prefix: RAM disks, compressed RAM devices, device-mapper
// nodes and optical drives are left out of the listing.
bool IsUserDisk(const fs::path& entry) {
  const std::string name = entry.filename().string();
  for (std::string_view skip : {"ram", "zram", "dm-", "sr"}) {
    if (StartsWith(name, skip)) return false;
  }
  // A loop device holds user data only while it is attached to a file.
  if (StartsWith(name, "loop")) {
    std::error_code ec;
    return fs::exists(entry / "loop" / "backing_file", ec);
  }
  return true;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // The length test makes sure three characters follow the backslash before they are read. For
    // example "my\040disk" becomes "my disk", since octal 040 is 32, a blank; a backslash not
    // followed by three octal digits is copied as it is.
    if (s[i] == '\\' && s.size() - i > 3 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

const int32_t kErrorNotFound = ENOENT;

// Permission failures get advice that depends on whether UDisks2 is running; ENOMEDIUM gets its
// own wording, and any other code goes through ErrorText.
std::string DeviceErrorText(const std::string& device, int32_t status) {
  std::string text = "Cannot read " + device + ": ";
  if (status == EACCES || status == EPERM) {
    const std::string how =
        "Run the program as root, or add your user to the group that owns the device (usually "
        "\"disk\") and log in again.";
    if (UDisksAvailable()) {
      return text +
             "permission denied, and UDisks2 did not grant access (the authorization was "
             "refused or cancelled). Try again and authorize, or: " +
             how;
    }
    return text + "permission denied, and UDisks2, which grants access to disks, is not running. " +
           how;
  }
  if (status == ENOMEDIUM) return text + "there is no medium in the drive.";
  return text + ErrorText(status) + ".";
}

DeviceRoots CurrentDeviceRoots() {
  std::lock_guard lock(g_roots_mutex);
  return g_roots;
}

void SetDeviceRoots(const DeviceRoots& roots) {
  std::lock_guard lock(g_roots_mutex);
  g_roots = roots;
}

// An unreadable directory ends the loop, returning the names collected so far, or none. Sorting
// keeps the order stable between calls.
std::vector<std::string> ListWholeDisks(const DeviceRoots& roots) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(roots.sys_block, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsUserDisk(it->path())) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only the size attribute is required. Every other attribute is optional and leaves the SysDisk
// default when it is missing.
int32_t ReadSysDisk(const DeviceRoots& roots, const std::string& disk, SysDisk* out) {
  const fs::path dir = fs::path(roots.sys_block) / disk;
  *out = SysDisk{};
  if (!ReadNumber(dir / "size", &out->size_512)) return ENOENT;
  uint64_t value = 0;
  // A power of two from 512 up, so that sizes in 512-byte units divide into sectors exactly.
  if (ReadNumber(dir / "queue" / "logical_block_size", &value) && value >= 512 && value <= 65536 &&
      (value & (value - 1)) == 0) {
    out->logical_sector_size = static_cast<uint32_t>(value);
  }
  out->removable_flag = ReadNumber(dir / "removable", &value) && value == 1;
  std::error_code ec;
  const std::string resolved = fs::canonical(dir, ec).string();
  // A disk counts as USB when its resolved sysfs path runs through a USB bus directory.
  out->usb = !ec && resolved.find("/usb") != std::string::npos;
  out->mmc = StartsWith(disk, "mmcblk");
  // The "major:minor" text read here is what FindMountPoint matches against mountinfo.
  ReadLine(dir / "dev", &out->device_id);
  return 0;
}

// Only subdirectories with readable partition, start and size attributes count as partitions;
// other entries of the disk directory are skipped. The result is ordered by start sector.
std::vector<SysPartition> ListSysPartitions(const DeviceRoots& roots, const std::string& disk) {
  std::vector<SysPartition> parts;
  std::error_code ec;
  const fs::path dir = fs::path(roots.sys_block) / disk;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    uint64_t number = 0;
    SysPartition part;
    if (!ReadNumber(p / "partition", &number) || !ReadNumber(p / "start", &part.start_512) ||
        !ReadNumber(p / "size", &part.size_512)) {
      continue;
    }
    part.name = p.filename().string();
    part.number = static_cast<int32_t>(std::min<uint64_t>(number, INT32_MAX));
    ReadLine(p / "dev", &part.device_id);
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end(),
            [](const SysPartition& a, const SysPartition& b) { return a.start_512 < b.start_512; });
  return parts;
}

std::string DeviceNode(const DeviceRoots& roots, const std::string& sys_name) {
  std::string name = sys_name;
  // sysfs writes a '/' inside a device name as '!', so "cciss!c0d0" becomes the node cciss/c0d0
  // under the dev root.
  std::replace(name.begin(), name.end(), '!', '/');
  return roots.dev + "/" + name;
}

// Returns an empty string when the id is empty or no line matches. A mount of the file system's
// root wins over any bind mount of a sub-folder, whatever their order in the file.
std::string FindMountPoint(const DeviceRoots& roots, const std::string& device_id) {
  if (device_id.empty()) return {};
  std::ifstream in(roots.mountinfo);
  std::string line;
  std::string fallback;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point;
    if (!(fields >> id >> parent >> dev >> root >> mount_point) || dev != device_id) continue;
    if (root == "/") return Unescape(mount_point);
    if (fallback.empty()) fallback = Unescape(mount_point);  // a bind mount of a sub-folder
  }
  return fallback;
}

int32_t QueryFileSystemSpace(const std::string& mount_point, uint64_t* total_bytes,
                             uint64_t* free_bytes) {
  struct statvfs st {};
  // If statvfs fails without setting errno, EIO is reported so the caller still gets a nonzero
  // status.
  if (::statvfs(mount_point.c_str(), &st) != 0) return errno != 0 ? errno : EIO;
  *total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  *free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return 0;
}

// offset and size limit the probe to one range of the device, such as a partition inside a
// whole-disk node.
int32_t ProbeFileSystem(const std::string& path, uint64_t offset, uint64_t size,
                        FileSystemProbe* out) {
  *out = FileSystemProbe{};
  // A plain open: listing disks must not make polkit ask for a password. What the user may not
  // read, UDisks2 has probed already.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    int32_t status = errno;
    // UDisksFileSystem is given only the path, so it can describe only the node as a whole; that
    // is why the fallback applies only when offset is 0.
    if ((status == EACCES || status == EPERM) && offset == 0 &&
        UDisksFileSystem(path, &out->type, &out->version, &out->label) == 0) {
      return out->type.empty() ? ENOENT : 0;
    }
    return status;
  }
  UniqueFd fd(raw);
  std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe(),
                                                                   blkid_free_probe);
  if (!probe) return ENOMEM;
  if (blkid_probe_set_device(probe.get(), fd.get(), static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size)) != 0) {
    return EIO;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(),
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
  // A partition table inside the range would be reported as well; only file systems count.
  blkid_probe_enable_partitions(probe.get(), 0);
  const int rc = blkid_do_safeprobe(probe.get());
  if (rc < 0) return rc == -2 ? ENOENT : EIO;  // -2: more than one file system claims it
  // libblkid returns 1 when no known signature is found.
  if (rc == 1) return ENOENT;
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) == 0) out->type = value;
  if (blkid_probe_lookup_value(probe.get(), "VERSION", &value, nullptr) == 0) {
    out->version = value;
  }
  if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0) out->label = value;
  return out->type.empty() ? ENOENT : 0;
}

int32_t DiskGeometry(const std::string& path, uint32_t* heads, uint32_t* sectors_per_track) {
  UniqueFd fd;
  if (int32_t s = OpenReadOnly(path, fd); s != 0) return s;
  struct hd_geometry geo {};
  if (::ioctl(fd.get(), HDIO_GETGEO, &geo) != 0) return errno != 0 ? errno : ENOTTY;
  // A reply with zero heads or zero sectors per track is treated as no usable geometry.
  if (geo.heads == 0 || geo.sectors == 0) return EINVAL;
  *heads = geo.heads;
  *sectors_per_track = geo.sectors;
  return 0;
}

// Any error from the open is returned unchanged; otherwise the result is whatever SyncFile reports
// for the descriptor.
int32_t FlushDevice(const std::string& path) {
  UniqueFd fd;
  if (int32_t s = OpenReadOnly(path, fd); s != 0) return s;
  return SyncFile(fd.get());
}

}  // namespace keldrin::platform
