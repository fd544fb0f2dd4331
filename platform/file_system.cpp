#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace keldrin::platform {
namespace fs = std::filesystem;

namespace {

// statfs f_type of the kernel's FAT drivers (vfat and msdos share it).
constexpr long kMsdosSuperMagic = 0x4d44;

// Mount-table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool IsFatTypeName(std::string type) {
  if (type.rfind("fuse.", 0) == 0) type = type.substr(5);
  return type == "vfat" || type == "msdos" || type == "fat" || type == "fusefat";
}

// The nearest existing ancestor of path (path itself when it exists), made absolute.
fs::path ExistingAncestor(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return {};
  while (!fs::exists(p, ec)) {
    if (!p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
  fs::path canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

bool IsPathPrefix(const std::string& prefix, const std::string& path) {
  if (prefix == "/") return true;
  return path.rfind(prefix, 0) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int32_t OpenReadOnlyDirect(const std::string& path, UniqueFd& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int32_t status = OpenRefusedDevice(path, errno ? errno : EIO, out);
    if (status != 0) return status;
    // The descriptor from UDisks2 was opened for cached reads; this switch is allowed later.
    int flags = ::fcntl(out.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_DIRECT) != 0) {
      status = errno;
      out.reset();
      return status;
    }
    return 0;
  }
  out = UniqueFd(fd);
  return 0;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string LoopBackingFile(const std::string& device_path) {
  struct stat st {};
  if (::stat(device_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                    std::to_string(minor(st.st_rdev)) + "/loop/backing_file";
  std::ifstream in(sys);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

int32_t QueryFileSystemAt(const std::string& path, FileSystemFacts* out) {
  *out = FileSystemFacts{};
  fs::path where = ExistingAncestor(path);
  if (where.empty()) return ENOENT;
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0) return errno ? errno : EIO;

  struct statfs sfs {};
  if (::statfs(where.c_str(), &sfs) == 0 && sfs.f_type == kMsdosSuperMagic) out->is_fat = true;
  struct statvfs svfs {};
  // A file system that reports no blocks at all keeps no account (some FUSE drivers): its free
  // count says nothing.
  if (::statvfs(where.c_str(), &svfs) == 0 && svfs.f_blocks != 0) {
    out->free_known = true;
    out->free_bytes = static_cast<uint64_t>(svfs.f_bavail) * static_cast<uint64_t>(svfs.f_frsize);
  }

  // mountinfo: "id parent major:minor root mount-point options [optional...] - type source opts".
  // Several entries may share a device (bind mounts); the longest mount point above the path
  // is the one that holds it.
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_point;
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const std::string target = where.string();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, point;
    if (!(fields >> id >> parent >> majmin >> root >> point) || majmin != dev) continue;
    point = UnescapeMountField(point);
    if (!IsPathPrefix(point, target) || point.size() < best_point.size()) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    if (!(fields >> type >> source)) continue;
    best_point = point;
    out->type = type;
    source = UnescapeMountField(source);
    out->device = source.rfind("/dev/", 0) == 0 ? source : std::string();
  }
  if (IsFatTypeName(out->type)) out->is_fat = true;
  return 0;
}

int32_t KindOfPath(const std::string& path, NodeKind* kind) {
  *kind = NodeKind::kOther;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno ? errno : EIO;
  if (S_ISREG(st.st_mode))
    *kind = NodeKind::kRegular;
  else if (S_ISBLK(st.st_mode))
    *kind = NodeKind::kBlockDevice;
  else if (S_ISCHR(st.st_mode))
    *kind = NodeKind::kCharacterDevice;
  else if (S_ISDIR(st.st_mode))
    *kind = NodeKind::kDirectory;
  else if (S_ISFIFO(st.st_mode))
    *kind = NodeKind::kPipe;
  else if (S_ISSOCK(st.st_mode))
    *kind = NodeKind::kSocket;
  return 0;
}

namespace {

// The image behind the loop device dev (or behind the loop disk that holds partition dev).
std::string LoopBackingFileOf(dev_t dev) {
  std::error_code ec;
  fs::path sys = fs::canonical(
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
  if (ec) return {};
  if (fs::exists(sys / "partition", ec)) sys = sys.parent_path();
  std::ifstream in(sys / "loop" / "backing_file");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const std::string deleted = " (deleted)";
  if (line.size() > deleted.size() && line.ends_with(deleted))
    line.resize(line.size() - deleted.size());
  return line;
}

}  // namespace

bool PathIsInsideImage(const std::string& path, const std::string& image_path) {
  struct stat image {};
  if (::stat(image_path.c_str(), &image) != 0 || !S_ISREG(image.st_mode)) return false;
  fs::path where = ExistingAncestor(path);
  struct stat st {};
  if (where.empty() || ::stat(where.c_str(), &st) != 0) return false;
  const auto is_image = [&](const std::string& file) {
    struct stat other {};
    return !file.empty() && ::stat(file.c_str(), &other) == 0 && other.st_dev == image.st_dev &&
           other.st_ino == image.st_ino;
  };
  // A loop device backed by the image, or one of its partitions, holds the path.
  if (is_image(LoopBackingFileOf(st.st_dev))) return true;
  // A file system driver that opened the image itself (a FUSE mount of the file) names it as
  // the mount's source; so does a loop mount in another mount namespace's view.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, point;
    if (!(fields >> id >> parent >> majmin >> root >> point) || majmin != dev) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    if (!(fields >> type >> source)) continue;
    source = UnescapeMountField(source);
    if (is_image(source) || is_image(LoopBackingFile(source))) return true;
  }
  return false;
}

}  // namespace keldrin::platform
