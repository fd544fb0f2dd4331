// The thin operating-system layer. Everything above this folder is plain C++: no other folder
// includes a system header, calls ioctl, reads /sys or touches errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldrin::platform {

// Owns one file descriptor; move-only, closes on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// All functions return 0 on success or the errno value of the failing call.

// Opens an existing file or block device for reading only. Sources being recovered are never
// opened any other way. A block device the user may not open is asked of UDisks2 (polkit may ask
// for a password); EACCES when that is refused or UDisks2 is not there.
int32_t OpenReadOnly(const std::string& path, UniqueFd& out);
// After a plain open of path failed with status: for a block device refused for lack of
// permission, the read-only descriptor that UDisks2 hands out. Otherwise returns status.
int32_t OpenRefusedDevice(const std::string& path, int32_t status, UniqueFd& out);

enum class CreateMode {
  kOpenOrCreate,      // keep existing bytes (caller overwrites from the start)
  kCreateOrTruncate,  // start empty
};
// Opens or creates a regular file for reading and writing with the given permission bits.
int32_t OpenForWriting(const std::string& path, CreateMode mode, UniqueFd& out,
                       unsigned permissions = 0644);

// One pread at an absolute offset, retried on EINTR and continued on short reads until n bytes
// arrived, end of file, or an error. *got receives the bytes read even on failure.
int32_t ReadAt(int fd, void* buffer, std::size_t n, uint64_t offset, std::size_t* got);

// Exactly one pread (retried on EINTR only): a damaged medium answers a read that reaches a bad
// sector with the bytes before it, and asking again for the rest would cost another slow read.
int32_t ReadOnce(int fd, void* buffer, std::size_t n, uint64_t offset, std::size_t* got);

// Writes all n bytes at an absolute offset (pwrite, continued on short writes).
int32_t WriteAt(int fd, const void* buffer, std::size_t n, uint64_t offset, std::size_t* written);

// Closes fd and reports what close said: some file systems (network, FUSE) only report a
// failed write, such as a full disk, when the file is closed. fd is invalid afterwards.
int32_t CloseFile(UniqueFd& fd);

// Writes all n bytes at the current position (write, continued on short writes).
int32_t WriteAll(int fd, const void* buffer, std::size_t n, std::size_t* written);

int32_t Truncate(int fd, uint64_t size);
int32_t SyncFile(int fd);
// fdatasync: the file's data (and its size) on the disk, without the other metadata.
int32_t SyncData(int fd);
// Replaces path with text as one step: written to "<path>.tmp", synced, then renamed over path,
// so a crash leaves either the old or the new text, never a mix.
int32_t ReplaceFileContents(const std::string& path, const std::string& text);

// Size in bytes of a regular file (fstat) or a block device (BLKGETSIZE64).
int32_t SizeOf(int fd, uint64_t* bytes);
// Logical sector size of a block device; 512 for a regular file.
int32_t LogicalSectorSize(int fd, uint32_t* bytes);
bool IsBlockDevice(int fd);
// Last-modification time of a file as a Windows FILETIME value.
int32_t FileModifiedFiletime(const std::string& path, uint64_t* filetime);
int32_t FileSize(const std::string& path, uint64_t* bytes);
// Gives an open file the modification and access times of the file it was recovered from,
// FILETIME values (0: unknown, that time is left as it is). wall_clock: the values are a
// clock's reading in the local time zone (FAT keeps no zone) rather than UTC.
int32_t SetFileTimes(int fd, uint64_t modified, uint64_t accessed, bool wall_clock);

// Folders.
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and all missing parents; an existing folder is success.
int32_t CreateDirectories(const std::string& path);
// Makes the folder when missing and checks that a file can be written in it: 0, or the error
// that writing there would meet.
int32_t CheckFolderWritable(const std::string& path);
// Removes a file or a folder with everything below it; a missing path is success.
int32_t RemoveAll(const std::string& path);
int32_t RemoveFile(const std::string& path);
// rename(2): atomically replaces the target.
int32_t RenameReplacing(const std::string& from, const std::string& to);

// The user the program works for. Started through pkexec or sudo it runs as root, but the
// settings, scan logs and history index stay those of the person who asked: PKEXEC_UID or
// SUDO_UID names them. has_user is false for an ordinary run (the process's own user).
struct InvokingUser {
  bool has_user = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;  // from the password database; empty when the id has no entry
};
InvokingUser FindInvokingUser();

// The per-user data folder ("<data home>/Norvenda Keldrin"): $KELDRIN_DATA_HOME when set
// (tests), else $XDG_DATA_HOME, else ~/.local/share; for an invoking user, below their home.
std::string UserDataFolder();
// The per-user settings folder ("<config home>/Norvenda Keldrin"), found like the data folder
// from $XDG_CONFIG_HOME and ~/.config; tests set $KELDRIN_CONFIG_HOME, or $KELDRIN_DATA_HOME
// for both.
std::string UserConfigFolder();
// The folder that holds the running executable, ending in '/'.
std::string ProgramFolder();
// The folder of the language files, the default settings and the user guide, ending in '/':
// the program folder when they lie beside the executable (a build tree), else the installed
// shared data folder.
std::string DataFolder();
// The same for a given program folder (ending in '/').
std::string DataFolderFor(const std::string& program_folder);
// Hands a file or folder this program created below the invoking user's home or their
// per-user folders to that user (owner and group). Nothing for an ordinary run.
void GiveToInvokingUser(const std::string& path);

// Free bytes of the file system that holds path (statvfs); 0 when the query fails.
uint64_t FreeBytesAt(const std::string& path);

struct LocalTime {
  int year, month, day, hour, minute, second, milliseconds;
};
LocalTime NowLocal();
// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();

// UTF-16 to UTF-8; invalid units become U+FFFD. The result is cut at a character boundary so
// that it fits max_bytes (a stored name field of 260 bytes keeps room for its NUL: pass 259).
std::string Utf16ToUtf8(std::u16string_view text, std::size_t max_bytes = SIZE_MAX);
std::u16string Utf8ToUtf16(std::string_view text);
// Cuts UTF-8 text to at most max_bytes without splitting a character.
std::string CutUtf8(std::string_view text, std::size_t max_bytes);

// Human-readable text for a status code (strerror for errno values).
std::string ErrorText(int32_t code);
// Whether a status says that the user lacks the right to open the path (EACCES, EPERM).
bool IsAccessDenied(int32_t code);

}  // namespace keldrin::platform
