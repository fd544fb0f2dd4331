// The command line's deep scan ended with SIGKILL, at moments spread over the pass and exactly in
// the middle of its writes (a scan log's records, a companion file, the history index), then
// started again with the same command: the finished scan must show the same files with the same
// contents as a scan that was never interrupted, none lost and none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/carvable_files.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::HaveTools;
using testing::MakePng;
using testing::PatternBytes;
using testing::ReadFileBytes;
using testing::RunIn;
using testing::WriteFileBytes;

namespace fs = std::filesystem;

// Positions saved every 2 MiB of the pass, so that the N-th write of each kind is the same in
// every run.
constexpr const char* kCheckpointPieces = "32";

void PutLe16(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void PutLe32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  PutLe16(v, at, x & 0xFFFF);
  PutLe16(v, at + 2, x >> 16);
}

// A 24-bit bitmap whose header gives its length.
std::vector<uint8_t> MakeBmp(uint32_t width, uint32_t height, uint32_t seed) {
  const uint32_t row = (width * 3 + 3) & ~3u;
  std::vector<uint8_t> v = {'B', 'M'};
  v.resize(54);
  PutLe32(v, 2, 54 + row * height);
  PutLe32(v, 10, 54);
  PutLe32(v, 14, 40);
  PutLe32(v, 18, width);
  PutLe32(v, 22, height);
  PutLe16(v, 26, 1);
  PutLe16(v, 28, 24);
  PutLe32(v, 34, row * height);
  auto pixels = PatternBytes(row * height, seed);
  v.insert(v.end(), pixels.begin(), pixels.end());
  return v;
}

// A PCM wave whose RIFF header gives its length.
std::vector<uint8_t> MakeWav(uint32_t samples, uint32_t seed) {
  std::vector<uint8_t> v(44);
  std::copy_n("RIFF", 4, v.begin());
  PutLe32(v, 4, 36 + samples * 2);
  std::copy_n("WAVEfmt ", 8, v.begin() + 8);
  PutLe32(v, 16, 16);
  PutLe16(v, 20, 1);
  PutLe16(v, 22, 1);
  PutLe32(v, 24, 8000);
  PutLe32(v, 28, 16000);
  PutLe16(v, 32, 2);
  PutLe16(v, 34, 16);
  std::copy_n("data", 4, v.begin() + 36);
  PutLe32(v, 40, samples * 2);
  auto data = PatternBytes(samples * 2, seed);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

struct Outcome {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;
  std::string out;
};

// The tests' copy of the program, which arms the kill points from the environment.
constexpr const char* kFaultsProgram = KELDRIN_BINARY_DIR "/tests/keldrin-faults";
// The shipped program, which has none.
constexpr const char* kShippedProgram = KELDRIN_BINARY_DIR "/cli/keldrin";

// Runs the program with extra environment; kill_after_ms >= 0 sends SIGKILL at that time.
Outcome RunKeldrin(const std::string& work, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   int kill_after_ms = -1, const std::string& program = kFaultsProgram) {
  const std::string out_path = work + "/out.txt";
  const pid_t child = fork();
  if (child == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!freopen(out_path.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr) ||
        !freopen("/dev/null", "r", stdin)) {
      _exit(127);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  Outcome outcome;
  if (child < 0) return outcome;
  int status = 0;
  if (kill_after_ms >= 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else {
    waitpid(child, &status, 0);
  }
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out_path);
  std::stringstream s;
  s << in.rdbuf();
  outcome.out = s.str();
  return outcome;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '{') lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every recovered file as "path|size|content hash", with the "(n)" that set apart equal names
// taken out: which of two equal names got it is not part of the result.
std::vector<std::string> RecoveredTree(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string path = fs::relative(entry.path(), root).string();
    const std::size_t dot = path.rfind('.');
    const std::size_t close = path.rfind(')', dot);
    const std::size_t open = path.rfind('(', close);
    if (close != std::string::npos && open != std::string::npos && close + 1 == dot &&
        close > open + 1 &&
        std::all_of(path.begin() + static_cast<std::ptrdiff_t>(open + 1),
                    path.begin() + static_cast<std::ptrdiff_t>(close),
                    [](char ch) { return ch >= '0' && ch <= '9'; })) {
      path.erase(open, close - open + 1);
    }
    const auto bytes = ReadFileBytes(entry.path().string());
    const std::string content(bytes.begin(), bytes.end());
    files.push_back(path + "|" + std::to_string(bytes.size()) + "|" +
                    std::to_string(std::hash<std::string>{}(content)));
  }
  std::sort(files.begin(), files.end());
  return files;
}

class KillResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mdel"})) return;
    root_ = new std::string(FreshFolder("keldrin_kill_resume_test"));
    image_ = new std::string(*root_ + "/card.img");
    if (!MakeImage()) return;
    const std::string ref = *root_ + "/reference";
    fs::create_directories(ref);
    const auto start = std::chrono::steady_clock::now();
    Outcome whole = RunKeldrin(ref, ScanArgs(), Env(ref, kCheckpointPieces));
    scan_ms_ = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    if (whole.exit_code != 0) return;
    whole_records_ = new std::vector<std::string>(SortedLines(whole.out));
    whole_files_ = new std::vector<std::string>(Recovered(ref));
    whole_top_ = new std::vector<std::string>(TopLevel(ref));
  }
  static void TearDownTestSuite() {
    if (root_) fs::remove_all(*root_);
    delete root_;
    delete image_;
    delete whole_records_;
    delete whole_files_;
    delete whole_top_;
    root_ = image_ = nullptr;
    whole_records_ = whole_files_ = whole_top_ = nullptr;
  }
  void SetUp() override {
    if (!root_) GTEST_SKIP() << "mkfs.vfat or mtools missing";
    ASSERT_NE(whole_files_, nullptr) << "the uninterrupted scan failed";
  }

  // Old photos, sounds and pictures in folders, a fifth of them deleted, the volume reformatted,
  // and a few new photos written (and some deleted) on the new volume: every engine of the deep
  // scan has something to find.
  static bool MakeImage() {
    const std::string& dir = *root_;
    for (const char* sub :
         {"/old/Photos/Trip", "/old/Sounds", "/old/Pictures/Scans", "/new/Live"}) {
      fs::create_directories(dir + sub);
    }
    std::string doomed;
    for (int i = 0; i < 120; ++i) {
      const std::string name = "pic" + std::to_string(i) + ".png";
      WriteFileBytes(dir + "/old/Photos/Trip/" + name, MakePng(1500 + 97 * i, i + 1));
      if (i % 5 == 0) doomed += " ::/Photos/Trip/" + name;
    }
    for (int i = 0; i < 60; ++i) {
      const std::string name = "take" + std::to_string(i) + ".wav";
      WriteFileBytes(dir + "/old/Sounds/" + name, MakeWav(900 + 61 * i, 500 + i));
      if (i % 5 == 1) doomed += " ::/Sounds/" + name;
    }
    for (int i = 0; i < 60; ++i) {
      const std::string name = "scan" + std::to_string(i) + ".bmp";
      WriteFileBytes(dir + "/old/Pictures/Scans/" + name, MakeBmp(20 + i, 17, 900 + i));
      if (i % 5 == 2) doomed += " ::/Pictures/Scans/" + name;
    }
    std::string live_doomed;
    for (int i = 0; i < 30; ++i) {
      const std::string name = "new" + std::to_string(i) + ".png";
      WriteFileBytes(dir + "/new/Live/" + name, MakePng(2500 + 131 * i, 300 + i));
      if (i % 3 == 0) live_doomed += " ::/Live/" + name;
    }
    const std::string mkfs = "mkfs.vfat -F 32 card.img >/dev/null";
    return RunIn(dir, "truncate -s 128M card.img && " + mkfs +
                          " && mcopy -s -i card.img old/Photos old/Sounds old/Pictures ::/ && "
                          "mdel -i card.img" +
                          doomed + " && " + mkfs +
                          " && mcopy -s -i card.img new/Live ::/ && mdel -i card.img" +
                          live_doomed) == 0 &&
           WriteNameless();
  }

  // Files that never had a name on this volume (left by an older one) in its free second half:
  // only the carver finds them.
  static bool WriteNameless() {
    std::fstream f(*image_, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 150; ++i) {
      const auto bytes = i % 3 == 0   ? MakeWav(700 + 53 * i, 700 + i)
                         : i % 3 == 1 ? MakeBmp(16 + i % 50, 13, 800 + i)
                                      : MakePng(1200 + 89 * i, 600 + i);
      f.seekp(static_cast<std::streamoff>((64 << 20) + i * (400 << 10)));
      f.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    }
    return static_cast<bool>(f);
  }

  static std::vector<std::string> ScanArgs() {
    return {"scan", *image_, "--deep", "--list", "--json"};
  }

  static std::vector<std::pair<std::string, std::string>> Env(
      const std::string& work, const std::string& checkpoint_pieces) {
    return {{"KELDRIN_DATA_HOME", work + "/data"},
            {"KELDRIN_TEST_CHECKPOINT_PIECES", checkpoint_pieces}};
  }

  // What the user gets back from the finished scan, recovered with its folders.
  static std::vector<std::string> Recovered(const std::string& work) {
    const std::string to = work + "/recovered";
    Outcome r = RunKeldrin(work, {"recover", *image_, "--deep", "--keep-paths", "--to", to},
                           Env(work, kCheckpointPieces));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return fs::exists(to) ? RecoveredTree(to) : std::vector<std::string>{};
  }

  // The browsing view: the top level with the number of files below each folder.
  static std::vector<std::string> TopLevel(const std::string& work) {
    Outcome r = RunKeldrin(work, {"ls", *image_, "--deep", "--json"}, Env(work, kCheckpointPieces));
    EXPECT_EQ(r.exit_code, 0);
    return SortedLines(r.out);
  }

  // Runs the same command again, without faults, to the end, and compares what it shows with the
  // uninterrupted scan. The data folder then holds the index and the one scan folder it names,
  // and the finished scan is reloaded from there by the commands after it.
  void ExpectFinishedLikeWhole(const std::string& work, const std::string& scan_folder = "1") {
    Outcome again = RunKeldrin(work, ScanArgs(), Env(work, kCheckpointPieces));
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_EQ(SortedLines(again.out), *whole_records_);
    EXPECT_EQ(Recovered(work), *whole_files_);
    EXPECT_EQ(TopLevel(work), *whole_top_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work + "/data/Norvenda Keldrin/ScanLog")) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{scan_folder, "config"}));
  }

  static std::string* root_;
  static std::string* image_;
  static std::vector<std::string>* whole_records_;
  static std::vector<std::string>* whole_files_;
  static std::vector<std::string>* whole_top_;
  static int scan_ms_;
};

std::string* KillResumeTest::root_ = nullptr;
std::string* KillResumeTest::image_ = nullptr;
std::vector<std::string>* KillResumeTest::whole_records_ = nullptr;
std::vector<std::string>* KillResumeTest::whole_files_ = nullptr;
std::vector<std::string>* KillResumeTest::whole_top_ = nullptr;
int KillResumeTest::scan_ms_ = 0;

TEST_F(KillResumeTest, UninterruptedScanFindsEveryKind) {
  std::string all;
  for (const auto& line : *whole_records_) all += line + "\n";
  for (const char* engine : {"\"fat\"", "\"fat-rebuilt\"", "\"carved\""}) {
    EXPECT_NE(all.find(engine), std::string::npos) << engine;
  }
  for (const char* name : {"/pic7.png", "/take8.wav", "/scan9.bmp", "Live/!ew3.png"}) {
    EXPECT_NE(all.find(name), std::string::npos) << name;
  }
  EXPECT_GT(whole_top_->size(), 150u);  // the carved files and the rebuilt folders
}

// Killed again and again at moments spread over the scan, each run continuing the last.
TEST_F(KillResumeTest, KilledRepeatedlyAtMomentsSpreadOverTheScan) {
  const std::string work = *root_ + "/timed";
  fs::create_directories(work);
  int kills = 0;
  for (int percent : {10, 30, 45, 60, 80}) {
    Outcome run = RunKeldrin(work, ScanArgs(), Env(work, "16"), scan_ms_ * percent / 100);
    if (!run.killed) break;
    ++kills;
  }
  EXPECT_GT(kills, 0) << "every run finished before its kill";
  ExpectFinishedLikeWhole(work);
}

// Each continued run killed in turn, in the middle of a write of its own: while the rebuilders'
// logs are made again up to the saved position, and later in the continued pass.
TEST_F(KillResumeTest, KilledAgainWhileContinuing) {
  const std::string work = *root_ + "/chain";
  fs::create_directories(work);
  for (const char* kill_at : {"index-save:20", "records:1", "flush:2", "index-save:5"}) {
    auto env = Env(work, kCheckpointPieces);
    env.emplace_back("KELDRIN_TEST_KILL_AT", kill_at);
    ASSERT_TRUE(RunKeldrin(work, ScanArgs(), env).killed) << "the run ended before " << kill_at;
  }
  ExpectFinishedLikeWhole(work);
}

// A scan started over (--restart) drops the old scan's folder at once but saves the index only
// at its first checkpoint; killed before that, the index still names the dropped folder. The next
// run must scan into a new folder and the index must then name that one.
TEST_F(KillResumeTest, KilledBeforeTheFirstSaveOfARestartedScan) {
  const std::string work = *root_ + "/restart";
  fs::create_directories(work);
  ASSERT_EQ(RunKeldrin(work, ScanArgs(), Env(work, kCheckpointPieces)).exit_code, 0);
  auto restart = ScanArgs();
  restart.push_back("--restart");
  auto env = Env(work, kCheckpointPieces);
  env.emplace_back("KELDRIN_TEST_KILL_AT", "index-save:1");
  ASSERT_TRUE(RunKeldrin(work, restart, env).killed);
  ExpectFinishedLikeWhole(work, "2");
}

// The shipped program carries no kill points: the variables that stop the tests' copy mid-write
// change nothing in it.
TEST_F(KillResumeTest, ShippedProgramIgnoresKillPoints) {
  const std::string work = *root_ + "/shipped";
  fs::create_directories(work);
  auto env = Env(work, kCheckpointPieces);
  env.emplace_back("KELDRIN_TEST_KILL_AT", "index-save:1");
  const Outcome run = RunKeldrin(work, ScanArgs(), env, -1, kShippedProgram);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exit_code, 0);
}

class KillPointTest : public KillResumeTest, public ::testing::WithParamInterface<const char*> {};

// Killed halfway through one chosen write, then run again.
TEST_P(KillPointTest, ResumedScanEqualsUninterrupted) {
  std::string tag = GetParam();
  std::replace(tag.begin(), tag.end(), ':', '_');
  const std::string work = *root_ + "/" + tag;
  fs::create_directories(work);
  auto env = Env(work, kCheckpointPieces);
  env.emplace_back("KELDRIN_TEST_KILL_AT", GetParam());
  Outcome killed = RunKeldrin(work, ScanArgs(), env);
  ASSERT_TRUE(killed.killed) << "the scan ended before write " << GetParam();
  ExpectFinishedLikeWhole(work);
}

// With a save every 32 pieces, the fixture's scan writes (in this order): the fast stage's log
// (record write 1, companion writes 1-2); 200 carved records (2) and the rebuilder's first
// records (3); at the first save the carver's records (4) and companions (3-4) and the index (1);
// then at each save the new carved records, the carver's companions and the index (64 saves in
// all, the last at the end of the pass); and at the very end the rebuilder's records (35) and
// companions (65-66).
INSTANTIATE_TEST_SUITE_P(Writes, KillPointTest,
                         ::testing::Values("flush:1", "flush:5", "flush:6", "flush:40", "flush:65",
                                           "records:6", "records:35", "index-save:1",
                                           "index-save:30", "index-save:64"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ':', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace keldrin
