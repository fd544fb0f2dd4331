#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "core/scan_history_index.h"
#include "core/scan_record.h"

namespace keldrin::fuzz {

namespace fs = std::filesystem;

namespace {

// Removed when the run ends normally; a crash leaves it for a look.
struct Home {
  std::string path;
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& PrivateHome() {
  static const Home home{[] {
    std::random_device random;
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path folder =
        base / ("keldrin_fuzz_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(folder / "data");
    return folder.string();
  }()};
  return home.path;
}

namespace {

struct RunContext {
  RunContext() {
    // An image's free bytes are asked of the system's volume list on every save of a position;
    // an in-memory medium has none.
    SetVolumeFingerprintProvider([](int32_t, uint64_t, uint16_t) -> uint64_t { return 0; });
  }
  std::optional<ScanHistoryIndex> history{std::in_place, PrivateHome() + "/data/ScanLog/"};
  ScanContext context{*history};
};

RunContext& Run() {
  static RunContext run;
  return run;
}

}  // namespace

const ScanContext& Context() { return Run().context; }

std::string EmptyScratch(const std::string& name) {
  const std::string folder = PrivateHome() + "/" + name;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  return folder;
}

std::vector<uint8_t> WholeSectors(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const std::size_t sectors = size == 0 ? 1 : (size + 511) / 512;
  bytes.resize(sectors * 512, 0);
  return bytes;
}

void WalkFreeSpace(IFileRecoveryParse& engine) {
  uint64_t position = 0;
  uint64_t length = 0;
  for (int runs = 0; runs < 4096; ++runs) {
    if (engine.NextUnallocatedRun(&position, &length) != 0 || length == 0) break;
    position += length;
  }
}

void FreshData() {
  EmptyScratch("data");
  Run().history.emplace(PrivateHome() + "/data/ScanLog/");
}

void ListRecover(IFileRecoveryParse& engine) {
  const uint64_t logged = engine.GetRecordCount();
  const std::string out = EmptyScratch("out");
  int32_t base_level = 0;
  for (char c : out) base_level += c == '/';

  // Breadth-first over the listed tree; no more visits than records logged (a looping tree
  // must not keep the drive going).
  std::deque<std::pair<ScanRecord, uint32_t>> queue;
  std::vector<ScanRecord> children;
  if (engine.ListChildren(nullptr, 0, children) != 0) return;
  for (const ScanRecord& r : children) queue.emplace_back(r, 1);
  uint64_t visits = 0;
  // Copying out is the same few steps for every record: the first ones show them all, and the
  // rest of the tree is still listed and counted.
  constexpr uint64_t kMaxRecovered = 16;
  while (!queue.empty() && visits <= logged + 1) {
    auto [record, depth] = queue.front();
    queue.pop_front();
    ++visits;
    std::string path;
    engine.GetFullPath(&record, path);
    const std::string target = out + "/" + std::to_string(visits);
    if (visits <= kMaxRecovered) engine.Recover(&record, target, base_level);
    if (record.IsFolder() && depth < 64) {
      uint32_t count = 0;
      engine.CountFiles(&record, depth, &count);
      children.clear();
      if (engine.ListChildren(&record, depth, children) == 0) {
        for (const ScanRecord& r : children) queue.emplace_back(r, depth + 1);
      }
    }
  }
  std::vector<ScanRecord> found;
  engine.SearchByType("*.*", found);
  engine.BuildAllocationMap();
  WalkFreeSpace(engine);
}

}  // namespace keldrin::fuzz
