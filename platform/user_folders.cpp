// Where the program keeps its per-user files and finds its shared data, and whose files they are
// when root runs it for someone else.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "keldrin/build_info.h"
#include "platform/platform.h"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;

// Appended to a base folder: "/home/u/.local/share" gives "/home/u/.local/share/Norvenda Keldrin".
constexpr const char* kFolderName = "/Norvenda Keldrin";

// Accepts only a non-empty, fully decimal value; the cap of 0xFFFFFFFE refuses the all-ones value
// that stands for no id as a uid_t.
bool ParseId(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > 0xFFFFFFFEul) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Matches whole path components: "/home/u" contains "/home/u/x" but not "/home/user".
bool IsWithin(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// An XDG base folder: the variable when set, else home + fallback. For an invoking user the
// variable counts only when it points into their home (sudo -E keeps theirs; root's own must
// not be used).
std::string BaseFolder(const char* variable, const char* fallback) {
  std::string value = WithoutTrailingSlash(Env(variable));
  InvokingUser user = FindInvokingUser();
  // Example: sudo -E keeps XDG_DATA_HOME=/root/.local/share, which is not within /home/u, so
  // "/home/u/.local/share" is used.
  if (user.has_user && !user.home.empty()) {
    std::string home = WithoutTrailingSlash(user.home);
    if (!value.empty() && IsWithin(value, home)) return value;
    return home + fallback;
  }
  if (!value.empty()) return value;
  std::string home = WithoutTrailingSlash(Env("HOME"));
  if (!home.empty()) return home + fallback;
  // With neither the variable nor HOME set, the files go below "/tmp".
  return "/tmp";
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves links in the existing part and keeps a missing tail; on error the
  // empty result never counts as inside a folder.
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? std::string() : WithoutTrailingSlash(p.string());
}

}  // namespace

InvokingUser FindInvokingUser() {
  InvokingUser user;
  // Only a process with effective uid 0 can be working for someone else.
  if (::geteuid() != 0) return user;
  uint32_t uid = 0;
  // PKEXEC_UID is tried first; SUDO_UID only when it is absent or not a valid id.
  if (!ParseId(std::getenv("PKEXEC_UID"), &uid) && !ParseId(std::getenv("SUDO_UID"), &uid)) {
    return user;
  }
  // Root asking for root is an ordinary run.
  if (uid == 0) return user;
  user.has_user = true;
  user.uid = uid;
  // The gid starts as the uid and is replaced by the password entry's group, then by SUDO_GID.
  user.gid = uid;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Without a password entry, or when it does not fit the buffer, home stays empty and gid stays
  // as it is.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    user.gid = found->pw_gid;
    if (found->pw_dir != nullptr) user.home = found->pw_dir;
  }
  uint32_t gid = 0;
  // SUDO_GID counts only when PKEXEC_UID is unset, so with both set pkexec's user keeps their own
  // group.
  if (std::getenv("PKEXEC_UID") == nullptr && ParseId(std::getenv("SUDO_GID"), &gid)) {
    user.gid = gid;
  }
  return user;
}

std::string UserDataFolder() {
  std::string test_home = WithoutTrailingSlash(Env("KELDRIN_DATA_HOME"));
  if (!test_home.empty()) return test_home + kFolderName;
  return BaseFolder("XDG_DATA_HOME", "/.local/share") + kFolderName;
}

std::string UserConfigFolder() {
  std::string test_home = WithoutTrailingSlash(Env("KELDRIN_CONFIG_HOME"));
  // $KELDRIN_DATA_HOME serves for settings too when $KELDRIN_CONFIG_HOME is not set.
  if (test_home.empty()) test_home = WithoutTrailingSlash(Env("KELDRIN_DATA_HOME"));
  if (!test_home.empty()) return test_home + kFolderName;
  return BaseFolder("XDG_CONFIG_HOME", "/.config") + kFolderName;
}

std::string ProgramFolder() {
  // Worked out once per process; later calls return the same string.
  static const std::string folder = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without /proc the current directory stands in as "./".
    if (ec) return std::string("./");
    std::string s = exe.parent_path().string();
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
  }();
  return folder;
}

std::string DataFolderFor(const std::string& program_folder) {
  // Language files beside the executable mark a build tree, which then serves as the data folder.
  if (IsDirectory(program_folder + "Languages")) return program_folder;
  // kDataFolderFromBinary is a path relative to the program folder; canonicalising it removes its
  // ".." parts.
  std::string shared = Canonical(program_folder + kDataFolderFromBinary);
  if (!shared.empty() && IsDirectory(shared + "/Languages")) return shared + "/";
  return program_folder;
}

std::string DataFolder() {
  static const std::string folder = DataFolderFor(ProgramFolder());
  return folder;
}

void GiveToInvokingUser(const std::string& path) {
  InvokingUser user = FindInvokingUser();
  if (!user.has_user) return;
  // Resolved, so that a link planted in the user's folders cannot hand over a file elsewhere.
  std::string real = Canonical(path);
  bool inside = false;
  // Each root is tried both resolved and as given, since a root may be a link or may not exist
  // yet, so its canonical form can differ.
  for (const std::string& root : {user.home, UserDataFolder(), UserConfigFolder()}) {
    if (root.empty()) continue;
    std::string real_root = Canonical(root);
    if (IsWithin(real, real_root) || IsWithin(real, WithoutTrailingSlash(root))) inside = true;
  }
  if (!inside) return;
  struct stat st {};
  // Only regular files and folders are handed over; lstat sees a link itself rather than its
  // target.
  if (::lstat(real.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return;
  if (st.st_uid != 0) return;  // only what root made here, never someone else's file
  // lchown acts on the path itself rather than a link's target; a failure is ignored and the file
  // stays root's.
  [[maybe_unused]] int ignored = ::lchown(real.c_str(), user.uid, user.gid);
}

}  // namespace keldrin::platform
