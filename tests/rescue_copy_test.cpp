// The rescue copy against damaged media of several shapes, its map file against the mapfile
// format, and its continuation after a stop, a vanished source or a SIGKILL at any read.
#include "storage/rescue_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "base/status.h"
#include "platform/platform.h"
#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using testing::FreshFolder;
using testing::PatternBytes;
using testing::ReadFileBytes;

constexpr uint64_t kSector = 512;

// A card with bad sectors: a read that reaches one gets the sectors before it and fails there.
// Reads of the slow sectors cost slow_ms on the shared clock. After vanish_after reads every
// read fails with vanish_errno; at read kill_at the process dies.
struct DiskModel {
  std::vector<uint8_t> bytes;
  std::set<uint64_t> bad;
  std::set<uint64_t> slow;
  uint64_t slow_ms = 0;
  uint64_t vanish_after = 0;
  int32_t vanish_errno = ENODEV;
  uint64_t kill_at = 0;
  uint64_t clock_ms = 0;
  uint64_t ms_per_read = 0;
  uint64_t reads = 0;
  std::vector<std::pair<uint64_t, uint64_t>> log;  // offset, size of every read
};

class DamagedBackend final : public SectorBackend {
 public:
  explicit DamagedBackend(std::shared_ptr<DiskModel> m) : m_(std::move(m)) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    *got = 0;
    ++m_->reads;
    if (m_->kill_at && m_->reads == m_->kill_at) kill(getpid(), SIGKILL);
    m_->log.emplace_back(offset, n);
    m_->clock_ms += m_->ms_per_read;
    if (m_->vanish_after && m_->reads > m_->vanish_after) return m_->vanish_errno;
    for (uint64_t s = offset / kSector; s < (offset + n + kSector - 1) / kSector; ++s) {
      if (m_->slow.count(s)) m_->clock_ms += m_->slow_ms;
      if (m_->bad.count(s)) {
        *got = static_cast<std::size_t>(std::max(offset, s * kSector) - offset);
        std::memcpy(buffer, m_->bytes.data() + offset, *got);
        return EIO;
      }
    }
    std::memcpy(buffer, m_->bytes.data() + offset, n);
    *got = n;
    return 0;
  }
  uint64_t SizeBytes() const override { return m_->bytes.size(); }

 private:
  std::shared_ptr<DiskModel> m_;
};

std::shared_ptr<DiskModel> MakeDisk(uint64_t sectors, std::set<uint64_t> bad) {
  auto m = std::make_shared<DiskModel>();
  m->bytes = PatternBytes(static_cast<std::size_t>(sectors * kSector), 24);
  m->bad = std::move(bad);
  return m;
}

SectorSource SourceOf(const std::shared_ptr<DiskModel>& m) {
  return SectorSource(std::make_shared<DamagedBackend>(m), m->bytes.size() / kSector);
}

std::set<uint64_t> Sectors(uint64_t first, uint64_t count) {
  std::set<uint64_t> s;
  for (uint64_t i = 0; i < count; ++i) s.insert(first + i);
  return s;
}

RescueRequest RequestFor(const std::string& map, const std::shared_ptr<DiskModel>& m) {
  RescueRequest r;
  r.map_path = map;
  r.clock = [m] { return m->clock_ms; };
  r.map_save_ms = 1;  // every read that moves the clock saves
  return r;
}

RescueMap LoadMapFile(const std::string& path, uint64_t size) {
  auto bytes = ReadFileBytes(path);
  RescueMap map;
  std::string error;
  EXPECT_TRUE(ParseMapFile(std::string(bytes.begin(), bytes.end()), size, &map, &error)) << error;
  return map;
}

// The image holds the source on every finished sector, and the map knows every sector.
void ExpectImageKeepsMap(const std::string& image, const RescueMap& map, const DiskModel& m) {
  auto got = ReadFileBytes(image);
  ASSERT_EQ(got.size(), m.bytes.size());
  for (const auto& b : map.Blocks()) {
    if (b.status != BlockStatus::kFinished) continue;
    ASSERT_EQ(0, std::memcmp(got.data() + b.pos, m.bytes.data() + b.pos, b.size))
        << "finished block at " << b.pos << " differs from the source";
  }
}

std::set<uint64_t> BadSectorsOf(const RescueMap& map) {
  std::set<uint64_t> s;
  for (const auto& b : map.Blocks()) {
    if (b.status == BlockStatus::kFinished) continue;
    EXPECT_EQ(b.status, BlockStatus::kBad)
        << "left " << static_cast<char>(b.status) << " at " << b.pos;
    for (uint64_t p = b.pos; p < b.pos + b.size; p += kSector) s.insert(p / kSector);
  }
  return s;
}

TEST(RescueMapFile, ParsesWhatTheFormatAllowsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* blocks;  // "pos:size:status " of the parsed map of 4096 bytes
  };
  const Case cases[] = {
      {"# Mapfile\n# current_pos  current_status  current_pass\n0x400 ? 1\n"
       "#      pos        size  status\n0x0 0x400 +\n0x400 0xC00 ?\n",
       true, "0:1024:+ 1024:3072:? "},
      // Decimal, octal, comments after the numbers, a status line without pass.
      {"1024 * # trimming\n0 512 +  # first\n512 01000 -\n1024 3072 /\n", true,
       "0:512:+ 512:512:- 1024:3072:/ "},
      // Blocks that stop short leave the rest untried; blocks beyond the end are dropped.
      {"0 + 1\n0 0x200 +\n", true, "0:512:+ 512:3584:? "},
      {"0 + 1\n0 0x2000 +\n", true, "0:4096:+ "},
      {"0 + 1\n", true, "0:4096:? "},
      {"", false, ""},
      {"0x0 + 1\n0x0 0x200 +\n0x400 0x200 +\n", false, ""},  // a gap
      {"0x0 + 1\n0x0 0x200 x\n", false, ""},                 // unknown status
      {"0x0 + 0\n", false, ""},                              // pass 0
      {"0x0 + 1\n0x0 0x200\n", false, ""},                   // no status
  };
  for (const auto& c : cases) {
    RescueMap map;
    std::string error;
    bool ok = ParseMapFile(c.text, 4096, &map, &error);
    ASSERT_EQ(ok, c.ok) << c.text << error;
    if (!ok) continue;
    std::string blocks;
    for (const auto& b : map.Blocks()) {
      blocks += std::to_string(b.pos) + ":" + std::to_string(b.size) + ":" +
                static_cast<char>(b.status) + " ";
    }
    EXPECT_EQ(blocks, c.blocks) << c.text;
  }
}

TEST(RescueMapFile, WritesTheStatusLineAndHexBlocksAndReadsThemBack) {
  RescueMap map(0x10000);
  map.Set(0, 0x4000, BlockStatus::kFinished);
  map.Set(0x4000, 0x200, BlockStatus::kBad);
  map.Set(0x4200, 0x200, BlockStatus::kFinished);  // joins nothing: a bad sector between
  map.Set(0x8000, 0x1000, BlockStatus::kNonTrimmed);
  map.Set(0x4200, 0x3E00, BlockStatus::kFinished);
  map.phase = RescuePhase::kTrimming;
  map.current_pos = 0x8000;
  std::string text = FormatMapFile(map, "keldrin image a b --map c", "t0", "t1");
  EXPECT_NE(text.find("\n0x00008000     *               1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n0x00000000  0x00004000  +\n0x00004000  0x00000200  -\n"
                      "0x00004200  0x00003E00  +\n0x00008000  0x00001000  *\n"
                      "0x00009000  0x00007000  ?\n"),
            std::string::npos)
      << text;
  RescueMap back;
  ASSERT_TRUE(ParseMapFile(text, 0x10000, &back, nullptr));
  EXPECT_EQ(back.Blocks(), map.Blocks());
  EXPECT_EQ(back.phase, RescuePhase::kTrimming);
  EXPECT_EQ(back.current_pos, 0x8000u);
  EXPECT_EQ(back.FailedAreas(), 2u);
}

TEST(RescueCopy, EndsWithEverySectorCopiedOrMarkedBadForEachShapeOfDamage) {
  struct Case {
    const char* name;
    uint64_t sectors;
    std::set<uint64_t> bad;
  };
  std::set<uint64_t> scattered;
  std::mt19937 random(5);
  for (int i = 0; i < 40; ++i) scattered.insert(random() % 4000);
  std::set<uint64_t> mixed = Sectors(1000, 700);
  mixed.insert(3);
  mixed.insert(129);
  mixed.insert(3999);
  const Case cases[] = {
      {"healthy", 4000, {}},
      {"one sector", 4000, {1234}},
      {"first and last sector", 4000, {0, 3999}},
      {"a long run", 4000, Sectors(1500, 900)},
      {"a run over a block edge", 4000, Sectors(120, 20)},
      {"scattered", 4000, scattered},
      {"mixed", 4000, mixed},
      {"odd size, bad tail", 4001, Sectors(3990, 11)},
  };
  const std::string dir = FreshFolder("rescue_shapes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MakeDisk(c.sectors, c.bad);
    SectorSource source = SourceOf(m);
    const std::string image = dir + "/" + c.name + ".img", map_path = image + ".map";
    RescueResult result;
    ASSERT_EQ(RescueCopyToImage(source, image, RequestFor(map_path, m), &result), 0)
        << result.message;
    RescueMap map = LoadMapFile(map_path, m->bytes.size());
    EXPECT_EQ(map.phase, RescuePhase::kFinished);
    ExpectImageKeepsMap(image, map, *m);
    EXPECT_EQ(BadSectorsOf(map), c.bad);
    EXPECT_EQ(result.bad_bytes, c.bad.size() * kSector);
    // A bad sector is read alone at most once per phase that handles it, and each good sector
    // is read singly only near a bad one: far fewer reads than sectors.
    EXPECT_LE(result.reads, c.sectors / 128 + 3 + c.bad.size() * 140) << result.reads;
    // Running again reads nothing: every sector is finished or bad.
    m->log.clear();
    ASSERT_EQ(RescueCopyToImage(source, image, RequestFor(map_path, m), &result), 0);
    EXPECT_TRUE(m->log.empty());
  }
}

TEST(RescueCopy, RetriesReadTheBadSectorsAgainAndKeepWhatNowReads) {
  const std::string dir = FreshFolder("rescue_retries");
  auto m = MakeDisk(1000, Sectors(300, 5));
  SectorSource source = SourceOf(m);
  RescueRequest request = RequestFor(dir + "/c.map", m);
  RescueResult result;
  ASSERT_EQ(RescueCopyToImage(source, dir + "/c.img", request, &result), 0);
  EXPECT_EQ(result.bad_bytes, 5 * kSector);
  m->bad = {302};  // the drive's retries recovered the others
  m->log.clear();
  request.retries = 2;
  ASSERT_EQ(RescueCopyToImage(source, dir + "/c.img", request, &result), 0);
  RescueMap map = LoadMapFile(dir + "/c.map", m->bytes.size());
  EXPECT_EQ(BadSectorsOf(map), std::set<uint64_t>{302});
  ExpectImageKeepsMap(dir + "/c.img", map, *m);
  // Two passes over the five, then one over the one left, each a single sector.
  EXPECT_EQ(m->log.size(), 5u + 1u);
  for (const auto& [offset, size] : m->log) EXPECT_EQ(size, kSector);
}

TEST(RescueCopy, FirstPassJumpsPastSlowAndFailingAreasAndComesBackForThemLater) {
  const std::string dir = FreshFolder("rescue_slow");
  auto m = MakeDisk(60000, Sectors(5000, 3000));
  m->slow = Sectors(4000, 1000);  // the area before the damage answers ever more slowly
  m->slow_ms = 50;
  SectorSource source = SourceOf(m);
  RescueRequest request = RequestFor(dir + "/s.map", m);
  request.slow_read_ms = 1000;
  RescueResult result;
  ASSERT_EQ(RescueCopyToImage(source, dir + "/s.img", request, &result), 0);
  RescueMap map = LoadMapFile(dir + "/s.map", m->bytes.size());
  ExpectImageKeepsMap(dir + "/s.img", map, *m);
  EXPECT_EQ(BadSectorsOf(map), Sectors(5000, 3000));
  // The first pass reads forwards in blocks (its single-sector reads check that the card is
  // still there); where it first turns back it has reached the healthy end, having read a few
  // of the 31 blocks of the slow and bad area on the way.
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (const auto& read : m->log) {
    if (read.second > kSector) blocks.push_back(read);
  }
  std::size_t turn = 1;
  while (turn < blocks.size() && blocks[turn].first > blocks[turn - 1].first) ++turn;
  uint64_t in_trouble = 0;
  for (std::size_t i = 0; i < turn; ++i) {
    if (blocks[i].first >= 3968 * kSector && blocks[i].first < 8000 * kSector) ++in_trouble;
  }
  EXPECT_EQ(blocks[turn - 1].first + blocks[turn - 1].second, 60000 * kSector);
  EXPECT_LE(in_trouble, 10u);
}

TEST(RescueCopy, SourceThatVanishesStopsWithTheMapSavedAndNothingMarkedBad) {
  const std::string dir = FreshFolder("rescue_vanish");
  struct Case {
    int32_t error;
    uint64_t after;
  };
  // A pulled card answers ENODEV at once, or first a storm of EIO; both mid-copy and while
  // trimming.
  for (const Case c : {Case{ENODEV, 40}, Case{EIO, 40}, Case{EIO, 70}, Case{ENXIO, 75}}) {
    SCOPED_TRACE(std::to_string(c.error) + " after " + std::to_string(c.after));
    auto m = MakeDisk(8000, {2000});
    m->vanish_after = c.after;
    m->vanish_errno = c.error;
    SectorSource source = SourceOf(m);
    const std::string image = dir + "/v.img", map_path = dir + "/v.map";
    std::remove(map_path.c_str());
    RescueResult result;
    EXPECT_EQ(RescueCopyToImage(source, image, RequestFor(map_path, m), &result),
              kStatusSourceGone);
    RescueMap map = LoadMapFile(map_path, m->bytes.size());
    ExpectImageKeepsMap(image, map, *m);
    for (const auto& b : map.Blocks()) {
      if (b.status == BlockStatus::kBad || b.status == BlockStatus::kNonScraped) {
        EXPECT_TRUE(b.pos <= 2000 * kSector && b.pos + b.size > 2000 * kSector) << b.pos;
      }
    }
    // Plugged back in: the copy continues, reading none of what it holds.
    const RescueMap before = map;
    m->vanish_after = 0;
    m->log.clear();
    ASSERT_EQ(RescueCopyToImage(source, image, RequestFor(map_path, m), &result), 0);
    for (const auto& [offset, size] : m->log) {
      for (uint64_t p = offset; p < offset + size; p += kSector) {
        ASSERT_NE(before.StatusAt(p), BlockStatus::kFinished) << "read again at " << p;
      }
    }
    map = LoadMapFile(map_path, m->bytes.size());
    ExpectImageKeepsMap(image, map, *m);
    EXPECT_EQ(BadSectorsOf(map), std::set<uint64_t>{2000});
  }
}

TEST(RescueCopy, SigkillAtAnyReadLeavesAMapTheImageHoldsAndTheCopyContinues) {
  const std::string dir = FreshFolder("rescue_kill");
  std::set<uint64_t> bad = Sectors(3000, 400);
  for (uint64_t s : {17u, 900u, 901u, 5555u, 7999u}) bad.insert(s);
  auto probe = MakeDisk(8000, bad);
  {
    SectorSource source = SourceOf(probe);
    RescueResult result;
    ASSERT_EQ(RescueCopyToImage(source, dir + "/probe.img", RequestFor(dir + "/probe.map", probe),
                                &result),
              0);
  }
  const uint64_t total_reads = probe->reads;
  std::mt19937 random(11);
  const std::string image = dir + "/k.img", map_path = dir + "/k.map";
  for (int round = 0; round < 12; ++round) {
    auto m = MakeDisk(8000, bad);
    m->kill_at = 1 + random() % total_reads;
    m->ms_per_read = 1;
    SCOPED_TRACE("killed at read " + std::to_string(m->kill_at));
    // Each round starts the copy over; later rounds then continue what the kill left.
    if (round % 3 == 0) {
      std::remove(map_path.c_str());
      std::remove(image.c_str());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SectorSource source = SourceOf(m);
      RescueRequest request = RequestFor(map_path, m);
      request.map_save_ms = 7;  // saves often, so kills meet both fresh and stale maps
      RescueCopyToImage(source, image, request);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!platform::PathExists(map_path)) continue;  // killed before the first save
    RescueMap map = LoadMapFile(map_path, m->bytes.size());
    ExpectImageKeepsMap(image, map, *m);
    if ((round + 1) % 3 == 0) {
      m->kill_at = 0;
      m->log.clear();
      SectorSource source = SourceOf(m);
      ASSERT_EQ(RescueCopyToImage(source, image, RequestFor(map_path, m)), 0);
      for (const auto& [offset, size] : m->log) {
        ASSERT_NE(map.StatusAt(offset), BlockStatus::kFinished) << "read again at " << offset;
      }
      RescueMap done = LoadMapFile(map_path, m->bytes.size());
      ExpectImageKeepsMap(image, done, *m);
      EXPECT_EQ(BadSectorsOf(done), bad);
    }
  }
}

TEST(RescueCopy, RefusesAMapThatClaimsMoreThanTheImageHolds) {
  const std::string dir = FreshFolder("rescue_mismatch");
  auto m = MakeDisk(1000, {});
  SectorSource source = SourceOf(m);
  ASSERT_EQ(RescueCopyToImage(source, dir + "/a.img", RequestFor(dir + "/a.map", m)), 0);
  testing::WriteFileBytes(dir + "/b.img", std::vector<uint8_t>(1000));
  RescueResult result;
  EXPECT_EQ(RescueCopyToImage(source, dir + "/b.img", RequestFor(dir + "/a.map", m), &result),
            kStatusBadArgument);
  EXPECT_NE(result.message.find("b.img"), std::string::npos) << result.message;
  testing::WriteFileBytes(dir + "/a.map", {'x', '\n'});
  EXPECT_EQ(RescueCopyToImage(source, dir + "/a.img", RequestFor(dir + "/a.map", m), &result),
            kStatusBadArgument);
  EXPECT_NE(result.message.find("not a map"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace keldrin
