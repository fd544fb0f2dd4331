// A FAT32 card filled folder after folder and formatted again (mkfs.vfat and mtools, real
// files): every file whose old entry survives comes back under its name, with its bytes and its
// modification time, and no carved copy of it is listed beside it (a carved copy that is the
// better one goes by the entry's name instead).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::FreshFolder;
using testing::HaveTools;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunIn;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : Lower(name.substr(dot + 1));
}

TEST(ReformattedFatNames, FilesWithSurvivingEntriesComeBackNamedWholeAndDated) {
  if (!HaveTools({"mkfs.vfat", "mcopy", "mdir", "mmd", "mdel", "convert"})) {
    GTEST_SKIP() << "mkfs.vfat, mtools or ImageMagick missing";
  }
  const std::string dir = FreshFolder("keldrin_reformatted_fat_names");
  const std::string script =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/reformatted_fat/make_reformatted_fat.sh";
  ASSERT_EQ(RunIn(dir, Quote(script) + " . >/dev/null 2>&1"), 0);
  ASSERT_EQ(RunIn(dir, "mkdir before && mcopy -s -n -i before.img ::/ before/"), 0);
  const std::string keldrin = std::string("env TZ=UTC KELDRIN_DATA_HOME=") + Quote(dir + "/data") +
                              " " + Quote(KELDRIN_BINARY_DIR "/cli/keldrin");
  ASSERT_EQ(RunIn(dir, keldrin + " recover after.img --deep --keep-paths --to out >/dev/null 2>&1"),
            0);
  ASSERT_EQ(RunIn(dir, keldrin + " scan after.img --deep --list --json >list.json 2>/dev/null"), 0);

  // Recovered files by lower-case name: folders whose names lived in the new root come back as
  // lost folders, and short names as the volume shows them.
  std::map<std::string, std::vector<fs::path>> recovered;
  for (const auto& entry : fs::recursive_directory_iterator(dir + "/out")) {
    if (entry.is_regular_file()) {
      recovered[Lower(entry.path().filename().string())].push_back(entry.path());
    }
  }
  std::ifstream tsv(dir + "/files.tsv");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(tsv, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string path = line.substr(0, tab);
    const long mtime = std::stol(line.substr(tab + 1));
    const std::string name = fs::path(path).filename().string();
    names.push_back(Lower(name));
    auto it = recovered.find(Lower(name));
    ASSERT_TRUE(it != recovered.end() && it->second.size() == 1) << path << " not back by name";
    const fs::path& got = it->second.front();
    // A folder named in the old root comes back as a lost folder; deeper ones by their names.
    const std::string parent = Lower(got.parent_path().filename().string());
    const bool in_root_folder = std::count(path.begin(), path.end(), '/') == 1;
    if (in_root_folder) {
      EXPECT_EQ(parent.rfind("lostfolder", 0), 0u) << path << " came back in " << got;
    } else {
      EXPECT_EQ(parent, Lower(fs::path(path).parent_path().filename().string()))
          << path << " came back in " << got;
    }
    const auto original = ReadFileBytes(dir + "/before/" + path);
    const auto back = ReadFileBytes(got.string());
    if (name == "IMG_0004.JPG") {
      // Fragmented: without the allocation table its data runs on from its first cluster.
      EXPECT_EQ(back.size(), original.size()) << path;
    } else {
      EXPECT_TRUE(back == original) << path << " differs";
    }
    struct stat st {};
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, mtime) << path;
  }
  EXPECT_EQ(names.size(), 16u);

  // The listing names each of them from its entry, and lists no carved copy of any of them:
  // every type in the folders has a named file, so a carved one of those types is a duplicate.
  std::ifstream json(dir + "/list.json");
  std::map<std::string, std::string> source_of, engine_of;
  std::vector<std::string> carved_types;
  while (std::getline(json, line)) {
    auto field = [&](const std::string& key) {
      const std::string tag = "\"" + key + "\":\"";
      const auto at = line.find(tag);
      if (at == std::string::npos) return std::string();
      return line.substr(at + tag.size(), line.find('"', at + tag.size()) - at - tag.size());
    };
    const std::string name = Lower(fs::path(field("path")).filename().string());
    source_of[name] = field("name_source");
    engine_of[name] = field("engine");
    if (field("engine") == "carved" && field("name_source") == "numbered") {
      carved_types.push_back(Extension(name));
    }
  }
  for (const std::string& name : names) EXPECT_EQ(source_of[name], "entry") << name;
  // The picture under a PNG name is listed once: the carver's copy, which passed its type
  // check, by the entry's name.
  EXPECT_EQ(engine_of["sent as png.png"], "carved");
  for (const std::string& type : {"pdf", "docx", "db", "mp4", "wav", "mp3", "png", "gif", "tif"}) {
    EXPECT_EQ(std::count(carved_types.begin(), carved_types.end(), type), 0) << type;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keldrin
