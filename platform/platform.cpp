/*
 * Implements the general platform layer with POSIX and Linux calls: descriptor ownership through
 * UniqueFd, whole-buffer reads and writes that retry EINTR, sizes of files and block devices,
 * FILETIME conversions, folder creation and write checks, and UTF-8/UTF-16 conversion. Statuses
 * are 0 or an errno; LastError turns a failure that left errno at 0 into EIO so it never reads as
 * success. A failed read-only open passes its errno to OpenRefusedDevice, and new files and
 * folders are passed to GiveToInvokingUser.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/local_clock.h"

namespace keldrin::platform {
namespace fs = std::filesystem;

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 11644473600ULL;

int32_t LastError() { return errno != 0 ? errno : EIO; }
// 0 for no error; a set error whose value is 0 becomes EIO.
int32_t FromErrorCode(const std::error_code& ec) {
  return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this guard a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t OpenReadOnly(const std::string& path, UniqueFd& out) {
  int fd;
  do {
    // O_NONBLOCK: a FIFO named as a source must not hang the open waiting for a writer; reads
    // of files and block devices are unaffected.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // OpenRefusedDevice receives the errno and decides the returned status; out is filled there, if
  // at all.
  if (fd < 0) return OpenRefusedDevice(path, LastError(), out);
  out = UniqueFd(fd);
  return 0;
}

int32_t OpenForWriting(const std::string& path, CreateMode mode, UniqueFd& out,
                       unsigned permissions) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  // Only kCreateOrTruncate empties an existing file; the other mode keeps its contents.
  if (mode == CreateMode::kCreateOrTruncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  out = UniqueFd(fd);
  // Its status is not checked: the open succeeds either way.
  GiveToInvokingUser(path);
  return 0;
}

int32_t ReadAt(int fd, void* buffer, std::size_t n, uint64_t offset, std::size_t* got) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  int32_t status = 0;
  while (done < n) {
    // Each retry reads at offset + done with pread, so the descriptor's file position never moves.
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the failure are still reported through got.
      status = LastError();
      break;
    }
    if (r == 0) break;  // end of file: the caller decides what a short read means
    done += static_cast<std::size_t>(r);
  }
  if (got) *got = done;
  return status;
}

int32_t ReadOnce(int fd, void* buffer, std::size_t n, uint64_t offset, std::size_t* got) {
  ssize_t r;
  do {
    // A single pread: got may be less than n without being an error, and is 0 on failure.
    r = ::pread(fd, buffer, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  *got = r > 0 ? static_cast<std::size_t>(r) : 0;
  return r < 0 ? LastError() : 0;
}

int32_t WriteAt(int fd, const void* buffer, std::size_t n, uint64_t offset, std::size_t* written) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  int32_t status = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      status = LastError();
      break;
    }
    // A zero-byte pwrite for a non-empty request would loop forever, so it becomes EIO.
    if (r == 0) {
      status = EIO;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  if (written) *written = done;
  return status;
}

int32_t CloseFile(UniqueFd& fd) {
  if (!fd.valid()) return 0;
  // A close interrupted by a signal has still released the descriptor on Linux: never retry.
  if (::close(fd.release()) != 0 && errno != EINTR) return LastError();
  return 0;
}

int32_t WriteAll(int fd, const void* buffer, std::size_t n, std::size_t* written) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  int32_t status = 0;
  while (done < n) {
    // Unlike WriteAt this advances the descriptor's file position, so it suits pipes and appends.
    ssize_t r = ::write(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = LastError();
      break;
    }
    if (r == 0) {
      status = EIO;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  if (written) *written = done;
  return status;
}

int32_t Truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : LastError();
}

int32_t SyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : LastError(); }

int32_t SyncData(int fd) { return ::fdatasync(fd) == 0 ? 0 : LastError(); }

int32_t ReplaceFileContents(const std::string& path, const std::string& text) {
  // The temporary sits beside the target so the rename stays on one file system: a crash leaves
  // either the old file or the complete new one.
  const std::string temp = path + ".tmp";
  UniqueFd fd;
  if (int32_t s = OpenForWriting(temp, CreateMode::kCreateOrTruncate, fd); s != 0) return s;
  std::size_t written = 0;
  int32_t s = WriteAll(fd.get(), text.data(), text.size(), &written);
  // fsync before the rename so the name never points at data still unwritten.
  if (s == 0) s = SyncFile(fd.get());
  // A close error counts only when every earlier step succeeded.
  if (int32_t c = CloseFile(fd); s == 0) s = c;
  if (s == 0) s = RenameReplacing(temp, path);
  // The temporary is removed on any failure, including a failed rename.
  if (s != 0) RemoveFile(temp);
  return s;
}

bool IsBlockDevice(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

int32_t SizeOf(int fd, uint64_t* bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LastError();
  // A block device's st_size is 0, so its size comes from BLKGETSIZE64.
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return LastError();
    *bytes = size;
    return 0;
  }
  *bytes = static_cast<uint64_t>(st.st_size);
  return 0;
}

int32_t LogicalSectorSize(int fd, uint32_t* bytes) {
  // Files and other non-devices are reported as 512-byte sectors.
  if (!IsBlockDevice(fd)) {
    *bytes = 512;
    return 0;
  }
  int size = 0;
  // A reported size of 0 or less falls back to 512.
  if (::ioctl(fd, BLKSSZGET, &size) != 0) return LastError();
  *bytes = size > 0 ? static_cast<uint32_t>(size) : 512;
  return 0;
}

int32_t FileModifiedFiletime(const std::string& path, uint64_t* filetime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return LastError();
  // FILETIME counts 100 ns units since 1601: an mtime of 0 s past 1970 gives 11644473600 × 10^7 =
  // 116444736000000000.
  uint64_t secs = static_cast<uint64_t>(st.st_mtim.tv_sec) + kFiletimeUnixEpoch;
  *filetime = secs * 10000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  return 0;
}

namespace {

// A FILETIME as a time for futimens; UTIME_OMIT when unknown or before 1970.
timespec FiletimeToTimespec(uint64_t filetime, bool wall_clock) {
  timespec out{};
  // UTIME_OMIT tells futimens to leave that time unchanged.
  out.tv_nsec = UTIME_OMIT;
  const uint64_t secs = filetime / 10000000ULL;
  if (filetime == 0 || secs < kFiletimeUnixEpoch) return out;
  time_t t = static_cast<time_t>(secs - kFiletimeUnixEpoch);
  if (wall_clock) {
    // The reading is of a local clock: find the instant at which that clock showed it.
    struct tm parts {};
    // gmtime_r splits the reading into fields and mktime reads them back as local time: 12:00
    // shown on a UTC+2 clock becomes the instant 10:00 UTC. tm_isdst -1 lets mktime decide
    // daylight saving itself.
    if (::gmtime_r(&t, &parts) == nullptr) return out;
    parts.tm_isdst = -1;
    const time_t local = ::mktime(&parts);
    if (local == static_cast<time_t>(-1)) return out;
    t = local;
  }
  out.tv_sec = t;
  // The remainder carries the sub-second 100 ns units over as nanoseconds.
  out.tv_nsec = static_cast<long>(filetime % 10000000ULL) * 100;
  return out;
}

}  // namespace

int32_t SetFileTimes(int fd, uint64_t modified, uint64_t accessed, bool wall_clock) {
  // futimens takes the access time first, then the modification time.
  const timespec times[2] = {FiletimeToTimespec(accessed, wall_clock),
                             FiletimeToTimespec(modified, wall_clock)};
  // Nothing is known: no call is made and the file's times stay as they are.
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return 0;
  return ::futimens(fd, times) == 0 ? 0 : LastError();
}

int32_t FileSize(const std::string& path, uint64_t* bytes) {
  UniqueFd fd;
  if (int32_t s = OpenReadOnly(path, fd); s != 0) return s;
  return SizeOf(fd.get(), bytes);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

int32_t CreateDirectories(const std::string& path) {
  std::error_code ec;
  // The folders this call makes, for handing them to the invoking user afterwards.
  std::vector<fs::path> missing;
  // Walks upward from the deepest level, collecting each folder that does not exist yet; stops at
  // the root.
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(fs::path(path), ec);
  // A failure still counts as success when the folder exists anyway, such as when made
  // concurrently.
  if (ec && !fs::is_directory(fs::path(path))) return FromErrorCode(ec);
  // Outermost first, so each parent is handed over before its children.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) GiveToInvokingUser(it->string());
  return 0;
}

int32_t CheckFolderWritable(const std::string& path) {
  if (int32_t status = CreateDirectories(path); status != 0) return status;
  // Permission bits do not tell about read-only mounts, full inode tables or root squash: only
  // a file really made there does.
  std::string probe = path + "/.keldrin-write-check-XXXXXX";
  // mkstemp fills in the Xs and creates the file exclusively, so no existing file is touched.
  int fd = mkstemp(probe.data());
  // Errors such as EROFS, ENOSPC or EACCES come back as they are.
  if (fd < 0) return errno;
  close(fd);
  unlink(probe.c_str());
  return 0;
}

int32_t RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);
  return FromErrorCode(ec);
}

int32_t RemoveFile(const std::string& path) {
  // A file already missing counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return LastError();
}

int32_t RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : LastError();
}

uint64_t FreeBytesAt(const std::string& path) {
  struct statvfs st {};
  // A failure returns 0, the same as a full file system.
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

LocalTime NowLocal() {
  // Milliseconds are split into whole seconds for localtime_r and a remainder for the ms field.
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalTime{
      tm.tm_year + 1900,          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(ms % 1000)};
}

uint64_t UtcToLocalReading(uint64_t filetime) {
  const uint64_t secs = filetime / 10000000ULL;
  if (filetime == 0 || secs < kFiletimeUnixEpoch) return filetime;
  const std::time_t t = static_cast<std::time_t>(secs - kFiletimeUnixEpoch);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return filetime;
  // tm_gmtoff is the zone's offset at that instant, daylight saving included: on a UTC+1 clock
  // 3600 s are added.
  const int64_t reading = static_cast<int64_t>(t) + tm.tm_gmtoff;
  // A negative reading has no FILETIME after 1970, so the input is returned unchanged.
  if (reading < 0) return filetime;
  return (static_cast<uint64_t>(reading) + kFiletimeUnixEpoch) * 10000000ULL +
         filetime % 10000000ULL;
}

uint64_t MonotonicMs() {
  // The steady clock, not moved by changes to the wall clock, so differences of two readings are
  // safe to use as durations.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {
void AppendUtf8(std::string& out, char32_t cp) {
  // One to four bytes by range: U+00E9 becomes 0xC0|3 = C3, then 0x80|0x29 = A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string Utf16ToUtf8(std::u16string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    std::size_t before = out.size();
    AppendUtf8(out, cp);
    // The output stays within max_bytes by dropping the whole character that crossed it, and
    // everything after it.
    if (out.size() > max_bytes) {
      out.resize(before);
      break;
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      // A sequence cut off by the end of text replaces only its lead byte; the following bytes are
      // scanned again.
      if (i + len > text.size()) {
        cp = 0xFFFD;
        len = 1;
      } else {
        // 0x7F >> len masks the lead byte's payload: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        cp = c & (0x7F >> len);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
          unsigned char cc = static_cast<unsigned char>(text[i + k]);
          if ((cc & 0xC0) != 0x80) ok = false;
          cp = (cp << 6) | (cc & 0x3F);
        }
        // A bad continuation or a value past U+10FFFF yields one U+FFFD for the lead byte, and
        // scanning resumes at the next byte.
        if (!ok || cp > 0x10FFFF) {
          cp = 0xFFFD;
          len = 1;
        }
      }
    }
    // Code points above the basic plane are written as a surrogate pair.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // With "aé" (61 C3 A9) and max 2, text[2] is the continuation A9, so end steps back to 1 and "a"
  // is returned.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool IsAccessDenied(int32_t code) { return code == EACCES || code == EPERM; }

std::string ErrorText(int32_t code) {
  if (code == 0) return "success";
  // Positive codes are errno values; anything negative is shown as a bare number.
  if (code > 0) return std::strerror(code);
  return "error " + std::to_string(code);
}

}  // namespace keldrin::platform
