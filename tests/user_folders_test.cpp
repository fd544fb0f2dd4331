/*
 * Checks how the platform layer picks the program's data folder and the user's data and config
 * folders, including when root runs on behalf of a pkexec or sudo caller. It also checks that
 * files written for that caller end up owned by them. ScopedEnv lets each case change environment
 * variables and puts them back when it goes out of scope. The tests that need root skip themselves
 * otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/language_table.h"
#include "core/scan_history_index.h"
#include "keldrin/build_info.h"
#include "platform/platform.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/text_files.h"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // Only the first Set of a name records its old value, so setting a name twice still restores
    // what it held before the scope.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // nullopt marks a variable that was unset and must be unset again.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataFolderTest, BesideTheProgramInABuildTreeElseTheInstalledSharedFolder) {
  TempDir dir;
  std::string bin = dir.path().string() + "/prefix/bin/";
  fs::create_directories(bin);
  EXPECT_EQ(DataFolderFor(bin), bin) << "nothing installed: the program folder";

  // weakly_canonical folds the relative step into a plain path, and the expected value gets a
  // trailing '/' because DataFolderFor returns folders that way.
  fs::path shared = fs::weakly_canonical(fs::path(bin) / kDataFolderFromBinary);
  fs::create_directories(shared / "Languages");
  EXPECT_EQ(DataFolderFor(bin), shared.string() + "/");

  fs::create_directories(bin + "Languages");
  EXPECT_EQ(DataFolderFor(bin), bin) << "a build tree's own files win";
}

// Root running for someone else: pkexec and sudo name that user; the folders follow them.
TEST(UserFoldersTest, ThePersonWhoAskedOwnsTheFoldersUnderPkexecAndSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string home = nobody->pw_dir;
  const std::string uid = std::to_string(nobody->pw_uid);
  struct Case {
    const char* name;
    const char* pkexec_uid;
    const char* sudo_uid;
    std::string xdg_data;
    bool has_user;
    std::string data_folder;
    std::string config_folder;
  };
  // Only a valid non-zero PKEXEC_UID or SUDO_UID makes nobody the invoking user. Under pkexec,
  // root's XDG_DATA_HOME is dropped in favour of nobody's home; under sudo, the XDG_DATA_HOME
  // passed through is kept.
  const Case kCases[] = {
      {"plain root run", nullptr, nullptr, "/root/xdg", false, "/root/xdg/Norvenda Keldrin",
       "/root/.config/Norvenda Keldrin"},
      {"pkexec ignores root's XDG folders", uid.c_str(), nullptr, "/root/xdg", true,
       home + "/.local/share/Norvenda Keldrin", home + "/.config/Norvenda Keldrin"},
      {"sudo -E keeps the user's own XDG folder", nullptr, uid.c_str(), home + "/xdg", true,
       home + "/xdg/Norvenda Keldrin", home + "/.config/Norvenda Keldrin"},
      {"sudo from root is root", nullptr, "0", "", false, "/root/.local/share/Norvenda Keldrin",
       "/root/.config/Norvenda Keldrin"},
      {"a malformed id is ignored", nullptr, "12x", "", false,
       "/root/.local/share/Norvenda Keldrin", "/root/.config/Norvenda Keldrin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh ScopedEnv, so it starts from the environment the test found.
    // KELDRIN_DATA_HOME and XDG_CONFIG_HOME are cleared so they cannot override the folders being
    // checked.
    ScopedEnv env;
    env.Set("KELDRIN_DATA_HOME", std::nullopt);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("HOME", "/root");
    env.Set("PKEXEC_UID", c.pkexec_uid ? std::optional<std::string>(c.pkexec_uid) : std::nullopt);
    env.Set("SUDO_UID", c.sudo_uid ? std::optional<std::string>(c.sudo_uid) : std::nullopt);
    env.Set("XDG_DATA_HOME", c.xdg_data.empty() ? std::nullopt : std::optional(c.xdg_data));
    InvokingUser user = FindInvokingUser();
    EXPECT_EQ(user.has_user, c.has_user);
    if (c.has_user) {
      EXPECT_EQ(user.uid, nobody->pw_uid);
      EXPECT_EQ(user.gid, nobody->pw_gid);
    }
    EXPECT_EQ(UserDataFolder(), c.data_folder);
    EXPECT_EQ(UserConfigFolder(), c.config_folder);
  }
}

// What the program writes for the invoking user belongs to them; nothing outside their folders
// changes hands, not even through a link planted in them.
TEST(UserFoldersTest, FilesMadeForTheInvokingUserAreTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ScopedEnv env;
  env.Set("KELDRIN_DATA_HOME", dir.path().string() + "/home/data");
  env.Set("PKEXEC_UID", std::nullopt);
  // Every file written for the user must carry exactly these two ids.
  env.Set("SUDO_UID", "4242");
  env.Set("SUDO_GID", "4343");
  const std::string outside = dir.File("outside.txt");
  // A root-owned file outside the user's folders, used to show that its owner never changes.
  WriteText(outside, "root's");

  ScanHistoryIndex index(UserDataFolder() + "/ScanLog/");
  ASSERT_EQ(index.Update(0, 2, 0, 10, {}, index.ScanLogFolder() + "1/", ""), 0);
  UniqueFd log;
  ASSERT_EQ(CreateDirectories(index.ScanLogFolder() + "1"), 0);
  ASSERT_EQ(OpenForWriting(index.ScanLogFolder() + "1/Fast_1", CreateMode::kCreateOrTruncate, log),
            0);
  // A link inside the scan log folder that points at that file; opening through it must not hand
  // the file to the user.
  fs::create_symlink(outside, index.ScanLogFolder() + "planted");
  UniqueFd through_link;
  ASSERT_EQ(
      OpenForWriting(index.ScanLogFolder() + "planted", CreateMode::kOpenOrCreate, through_link),
      0);
  // Choosing a language writes config.ini into the config folder; it is the fifth file counted
  // below.
  LanguageTable table(dir.path().string() + "/", UserConfigFolder() + "/config.ini");
  EXPECT_TRUE(table.SetLanguage("German"));

  int checked = 0;
  // Without a home in the password database only the program's own folder is theirs.
  for (const auto& entry : fs::recursive_directory_iterator(UserDataFolder())) {
    // Links are skipped because lstat would report the link itself; its target is checked
    // separately below.
    if (entry.is_symlink()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << entry.path();
    EXPECT_EQ(st.st_gid, 4343u) << entry.path();
    ++checked;
  }
  EXPECT_EQ(checked, 5) << "ScanLog, its index, 1, Fast_1, config.ini";
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The walk lists only what lies below the data folder, so the folder's own owner is checked
  // here.
  ASSERT_EQ(::stat(UserDataFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
}

}  // namespace
}  // namespace keldrin::platform
