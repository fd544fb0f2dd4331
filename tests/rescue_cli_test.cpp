// `keldrin image --map` on a damaged disk served through FUSE (scripts/faulty_disk_fuse.py), side
// by side with GNU ddrescue on the same damage: the same map, the same image, no more reads; and
// the command killed at random reads, then run again until it is done.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::PatternBytes;
using testing::Quote;
using testing::ReadFileBytes;
using testing::RunTool;
using testing::WriteFileBytes;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The block lines of a mapfile (its comments and status line dropped).
std::string BlockLines(const std::string& map_path) {
  std::istringstream in(Slurp(map_path));
  std::string line, blocks;
  bool status_seen = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (!status_seen) {
      status_seen = true;
      continue;
    }
    blocks += line + "\n";
  }
  return blocks;
}

// An image as its full medium: ddrescue leaves out an unreadable tail, this program writes it as
// zeros.
std::vector<uint8_t> Medium(const std::string& image) {
  std::vector<uint8_t> bytes = ReadFileBytes(image);
  bytes.resize(8 << 20);
  return bytes;
}

class RescueCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools({"ddrescue", "fusermount"}) || !RunTool("/usr/bin/python3 -c 'import fuse'") ||
        !RunTool("test -c /dev/fuse")) {
      GTEST_SKIP() << "needs gddrescue, python3-fuse and /dev/fuse";
    }
    dir_ = FreshFolder("rescue_cli");
    // 8 MiB with a lone bad sector, a long run, a short run across a 64 KiB edge, and the last
    // sector.
    WriteFileBytes(dir_ + "/source.bin", PatternBytes(8 << 20, 3));
    std::ofstream(dir_ + "/bad.txt") << "100 1\n5000 300\n8190 7\n12000 1\n16383 1\n";
    mount_ = dir_ + "/mnt";
    RunTool("mkdir -p " + Quote(mount_));
    ASSERT_TRUE(RunTool(
        "/usr/bin/python3 " + Quote(KELDRIN_SOURCE_DIR "/scripts/faulty_disk_fuse.py") + " " +
        Quote(mount_) + " -o " +
        Quote("backing=" + dir_ + "/source.bin,bad=" + dir_ + "/bad.txt," + "direct_io,ro")));
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) RunTool("fusermount -u " + Quote(mount_));
  }

  uint64_t Reads() { return std::stoull(Slurp(mount_ + "/reads")); }

  // The tests' copy of the program, which arms the kill points from the environment.
  int Keldrin(const std::string& args, const std::string& env = "") {
    std::string cmd = env + " " + Quote(KELDRIN_BINARY_DIR "/tests/keldrin-faults") + " image " +
                      args + " >" + Quote(dir_ + "/out.txt") + " 2>" + Quote(dir_ + "/err.txt") +
                      " </dev/null";
    int status = std::system(cmd.c_str());
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, mount_;
  bool mounted_ = false;
};

TEST_F(RescueCliTest, MapAndImageMatchDdrescueOnTheSameDamageWithNoMoreReads) {
  const std::string disk = mount_ + "/disk";
  uint64_t before = Reads();
  ASSERT_EQ(
      Keldrin(Quote(disk) + " " + Quote(dir_ + "/k.img") + " --map " + Quote(dir_ + "/k.map")),
      1)  // done, with sectors it could not read
      << Slurp(dir_ + "/err.txt");
  uint64_t ours = Reads() - before;
  EXPECT_NE(Slurp(dir_ + "/out.txt").find("5 bad areas"), std::string::npos)
      << Slurp(dir_ + "/out.txt");
  before = Reads();
  ASSERT_TRUE(RunTool("ddrescue -q " + Quote(disk) + " " + Quote(dir_ + "/d.img") + " " +
                      Quote(dir_ + "/d.map")));
  uint64_t theirs = Reads() - before;
  EXPECT_EQ(BlockLines(dir_ + "/k.map"), BlockLines(dir_ + "/d.map"));
  EXPECT_TRUE(Medium(dir_ + "/k.img") == Medium(dir_ + "/d.img"));
  EXPECT_LE(ours, theirs);
  // Each tool continues from the other's map without reading anything.
  before = Reads();
  ASSERT_EQ(
      Keldrin(Quote(disk) + " " + Quote(dir_ + "/d.img") + " --map " + Quote(dir_ + "/d.map")), 1);
  ASSERT_TRUE(RunTool("ddrescue -q " + Quote(disk) + " " + Quote(dir_ + "/k.img") + " " +
                      Quote(dir_ + "/k.map")));
  EXPECT_EQ(Reads(), before);
}

TEST_F(RescueCliTest, KilledAtRandomReadsAndRunAgainEndsWithDdrescuesImage) {
  const std::string disk = mount_ + "/disk";
  ASSERT_TRUE(RunTool("ddrescue -q " + Quote(disk) + " " + Quote(dir_ + "/d.img") + " " +
                      Quote(dir_ + "/d.map")));
  const std::string args =
      Quote(disk) + " " + Quote(dir_ + "/k.img") + " --map " + Quote(dir_ + "/k.map");
  std::mt19937 random(9);
  int killed = 0;
  for (int run = 0; run < 12; ++run) {
    int code =
        Keldrin(args, "KELDRIN_TEST_KILL_AT=rescue-read:" + std::to_string(1 + random() % 120));
    if (code != 128 + SIGKILL) {
      ASSERT_EQ(code, 1) << Slurp(dir_ + "/err.txt");
      break;
    }
    ++killed;
  }
  EXPECT_GE(killed, 3);
  ASSERT_EQ(Keldrin(args), 1) << Slurp(dir_ + "/err.txt");
  EXPECT_EQ(BlockLines(dir_ + "/k.map"), BlockLines(dir_ + "/d.map"));
  EXPECT_TRUE(Medium(dir_ + "/k.img") == Medium(dir_ + "/d.img"));
}

TEST_F(RescueCliTest, RetriesNeedAMap) {
  EXPECT_EQ(Keldrin(Quote(mount_ + "/disk") + " " + Quote(dir_ + "/x.img") + " --retries 2"), 2);
  EXPECT_NE(Slurp(dir_ + "/err.txt").find("--retries needs --map"), std::string::npos);
}

}  // namespace
}  // namespace keldrin
