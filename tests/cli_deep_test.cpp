// The command line's deep scan, run as a user would: stopped with Ctrl-C, continued, reloaded
// once finished, and started over with --restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/scan_history_index.h"
#include "tests/support/carvable_files.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::MakePng;
using testing::Quote;

constexpr uint64_t kImageSectors = 2u << 20;  // 1 GiB, sparse

class CliDeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools({"timeout"})) GTEST_SKIP() << "coreutils timeout missing";
    dir_ = FreshFolder("keldrin_cli_deep_test");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Exit status of the command; standard output in out_.
  int Run(const std::string& args, const std::string& prefix = "") {
    std::string cmd = prefix + "env KELDRIN_DATA_HOME=" + Quote(dir_ + "/data") + " " +
                      Quote(KELDRIN_BINARY_DIR "/cli/keldrin") + " " + args + " >" +
                      Quote(dir_ + "/out.txt") + " 2>" + Quote(dir_ + "/err.txt") + " </dev/null";
    int status = std::system(cmd.c_str());
    std::ifstream in(dir_ + "/out.txt");
    std::stringstream s;
    s << in.rdbuf();
    out_ = s.str();
    std::ifstream err(dir_ + "/err.txt");
    std::stringstream e;
    e << err.rdbuf();
    err_ = e.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The saved position of the image's scan and its folder, read afresh from the index file.
  ResumeValues History(uint64_t* last_folder, std::string* folder = nullptr) {
    ScanHistoryIndex index(dir_ + "/data/Norvenda Keldrin/ScanLog/");
    *last_folder = index.LastFolderNumber();
    EXPECT_EQ(index.Records().size(), 1u);
    if (index.Records().empty()) return {};
    const ScanHistoryRecord& r = index.Records().front();
    if (folder) {
      char16_t path[260];
      std::memcpy(path, r.folder_path, sizeof path);  // the packed record's text is unaligned
      *folder = std::string(path, std::find(path, path + 260, u'\0'));  // ASCII test paths
    }
    return ResumeValues{r.resume_extent_offset, r.resume_extent_length, r.resume_extent_done,
                        r.resume_total_done, r.resume_files_found};
  }

  std::string dir_, out_, err_;
};

TEST_F(CliDeepTest, InterruptContinueReloadRestart) {
  // Three pictures spread over a large, otherwise empty image: no file system, so the pass
  // reads everything and takes long enough to be interrupted.
  const std::string img = dir_ + "/big.img";
  {
    std::ofstream f(img, std::ios::binary);
    for (int i = 0; i < 3; ++i) {
      auto png = MakePng(40000 + 1000 * i, 9 + i);
      f.seekp(static_cast<std::streamoff>((100 + 400 * i) << 20));
      f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
  }
  std::filesystem::resize_file(img, kImageSectors * 512);
  const std::string scan = "scan " + Quote(img) + " --deep";

  Run(scan, "timeout -s INT 1 ");
  if (err_.find("interrupted") == std::string::npos) {
    GTEST_SKIP() << "the scan finished before it could be interrupted";
  }
  uint64_t folder = 0;
  ResumeValues stopped = History(&folder);
  EXPECT_EQ(folder, 1u);
  EXPECT_GT(stopped.total_done, 0u);
  EXPECT_LT(stopped.total_done, kImageSectors);
  EXPECT_EQ(stopped.extent_length, kImageSectors);
  EXPECT_EQ(stopped.extent_done, stopped.total_done);

  // Continued to the end in the same folder.
  ASSERT_EQ(Run(scan), 0) << err_;
  EXPECT_NE(out_.find("Found 3 files"), std::string::npos) << out_;
  ResumeValues finished = History(&folder);
  EXPECT_EQ(folder, 1u);
  EXPECT_EQ(finished.extent_length, 0u);
  EXPECT_EQ(finished.total_done, kImageSectors);
  EXPECT_EQ(finished.files_found, 3u);

  // Finished: reloaded without reading, same results.
  ASSERT_EQ(Run(scan, "timeout 30 "), 0) << err_;
  EXPECT_NE(out_.find("Found 3 files"), std::string::npos) << out_;
  EXPECT_EQ(History(&folder).files_found, 3u);
  EXPECT_EQ(folder, 1u);

  // --restart forgets the saved scan and starts over in a new folder. It runs to its end: a
  // Ctrl-C timed from outside can land before the program has done anything at all, which says
  // nothing about --restart.
  ASSERT_EQ(Run(scan + " --restart", "timeout 30 "), 0) << err_;
  EXPECT_NE(out_.find("Found 3 files"), std::string::npos) << out_;
  std::string restarted_folder;
  ResumeValues restarted = History(&folder, &restarted_folder);
  EXPECT_EQ(folder, 2u);
  EXPECT_TRUE(restarted_folder.ends_with("/2/")) << restarted_folder;
  EXPECT_EQ(restarted.total_done, kImageSectors);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/Norvenda Keldrin/ScanLog/1"));
}

}  // namespace
}  // namespace keldrin
