// Split pictures put back together on a medium laid out by hand: pieces of real PNG and JPEG
// files (written by ffmpeg) with other files' data, noise or nothing between them.
#include "carving/fragment_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files_and_tools.h"

namespace keldrin {
namespace {

using fragments::Format;
using fragments::Outcome;
using fragments::Piece;

constexpr uint64_t kUnit = 4096;

// Real pictures of a few hundred KiB, made once for the whole suite.
class Pictures {
 public:
  static const Pictures& Get() {
    static Pictures pictures;
    return pictures;
  }
  bool ok = false;
  std::map<std::string, std::vector<uint8_t>> files;

 private:
  Pictures() {
    if (!testing::HaveTools({"ffmpeg", "cjpeg"})) return;
    const std::string dir = testing::FreshFolder("fragment_pictures");
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -f lavfi -i ";
    const struct {
      const char* name;
      const char* args;
    } made[] = {
        {"a.png", "'testsrc2=size=480x360' -vf noise=alls=20:allf=t -frames:v 1 a.png"},
        {"b.png", "'mandelbrot=size=400x300' -vf noise=alls=10:allf=t -frames:v 1 b.png"},
        {"a.jpg", "'testsrc2=size=640x480' -vf noise=alls=30:allf=t -frames:v 1 -q:v 2 a.jpg"},
        {"b.jpg", "'mandelbrot=size=640x480' -vf noise=alls=20:allf=t -frames:v 1 -q:v 3 b.jpg"},
        // Restart markers every 4 MCU rows, as cameras write them.
        {"r.jpg",
         "'testsrc2=size=512x384' -vf noise=alls=25:allf=t -frames:v 1 r.ppm && "
         "cjpeg -quality 95 -restart 4 -outfile r.jpg r.ppm"},
    };
    for (const auto& m : made) {
      if (testing::RunIn(dir, ff + m.args) != 0) return;
      files[m.name] = testing::ReadFileBytes(dir + "/" + m.name);
      if (files[m.name].size() < 16 * kUnit) return;
    }
    ok = true;
  }
};

// A medium assembled from parts; pieces of the file under test are remembered.
struct Medium {
  std::vector<uint8_t> bytes;
  std::vector<Piece> expected;

  void Append(const std::vector<uint8_t>& data, uint64_t from, uint64_t n, bool own) {
    n = std::min<uint64_t>(n, data.size() - from);
    if (own) expected.push_back({bytes.size(), n});
    bytes.insert(bytes.end(), data.begin() + static_cast<long>(from),
                 data.begin() + static_cast<long>(from + n));
    bytes.resize((bytes.size() + kUnit - 1) / kUnit * kUnit, 0);  // units end in slack
  }
  void Noise(uint64_t units, uint32_t seed) {
    std::vector<uint8_t> n = testing::PatternBytes(units * kUnit, seed);
    bytes.insert(bytes.end(), n.begin(), n.end());
  }
  void Zeros(uint64_t units) { bytes.resize(bytes.size() + units * kUnit, 0); }

  fragments::Result Search(Format format, std::optional<uint64_t> known = std::nullopt) const {
    fragments::Request request;
    request.format = format;
    request.start = expected.empty() ? 0 : expected.front().offset;
    request.medium_bytes = bytes.size();
    request.unit_bytes = kUnit;
    request.known_size = known;
    fragments::MediumReader read = [this](uint64_t at, std::size_t n, uint8_t* out) {
      if (at >= bytes.size()) return std::size_t{0};
      n = static_cast<std::size_t>(std::min<uint64_t>(n, bytes.size() - at));
      std::memcpy(out, bytes.data() + at, n);
      return n;
    };
    fragments::Limits limits;
    limits.milliseconds = 120000;  // a sanitizer build on a loaded machine must not give up
    return fragments::Reassemble(request, read, limits);
  }
};

std::vector<uint8_t> Joined(const std::vector<uint8_t>& medium, const std::vector<Piece>& pieces) {
  std::vector<uint8_t> out;
  for (const Piece& p : pieces) {
    out.insert(out.end(), medium.begin() + static_cast<long>(p.offset),
               medium.begin() + static_cast<long>(p.offset + p.bytes));
  }
  return out;
}

TEST(FragmentSearch, WholeFilesPassAndDamagedOnesDoNot) {
  const Pictures& pics = Pictures::Get();
  if (!pics.ok) GTEST_SKIP() << "ffmpeg and cjpeg are needed";
  for (const auto& [name, data] : pics.files) {
    const Format format = fragments::FormatForExtension(name.substr(name.size() - 3));
    SCOPED_TRACE(name);
    EXPECT_EQ(fragments::CheckBytes(format, data.data(), data.size()), Outcome::kWhole);
    // Cut short, or one byte of the middle changed.
    EXPECT_EQ(fragments::CheckBytes(format, data.data(), data.size() - 100), Outcome::kNotFound);
    // A unit of the middle overwritten by noise.
    std::vector<uint8_t> spoilt = data;
    const std::vector<uint8_t> noise = testing::PatternBytes(kUnit, 3);
    std::copy(noise.begin(), noise.end(), spoilt.begin() + static_cast<long>(data.size() / 2));
    EXPECT_EQ(fragments::CheckBytes(format, spoilt.data(), spoilt.size()), Outcome::kNotFound);
  }
}

// What lies between the pieces.
enum class Between { kOtherFile, kNoise, kZeros };

struct SplitCase {
  const char* file;
  std::vector<uint64_t> cuts;  // unit counts of every piece but the last
  Between between;
  bool known_size;
};

TEST(FragmentSearch, SplitFilesComeBackByteExact) {
  const Pictures& pics = Pictures::Get();
  if (!pics.ok) GTEST_SKIP() << "ffmpeg and cjpeg are needed";
  const SplitCase cases[] = {
      {"a.png", {10}, Between::kOtherFile, false},  {"a.png", {3, 20}, Between::kNoise, false},
      {"b.png", {7}, Between::kZeros, true},        {"a.jpg", {9}, Between::kOtherFile, false},
      {"a.jpg", {5, 12}, Between::kNoise, false},   {"b.jpg", {14}, Between::kZeros, true},
      {"r.jpg", {6, 6}, Between::kOtherFile, true}, {"b.jpg", {4}, Between::kOtherFile, true},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " in " + std::to_string(c.cuts.size() + 1));
    const std::vector<uint8_t>& data = pics.files.at(c.file);
    const bool png = std::string(c.file).ends_with("png");
    const std::vector<uint8_t>& other = pics.files.at(png ? "b.png" : "b.jpg") == data
                                            ? pics.files.at(png ? "a.png" : "a.jpg")
                                            : pics.files.at(png ? "b.png" : "b.jpg");
    Medium m;
    m.Noise(2, 7);
    uint64_t at = 0;
    uint32_t seed = 1;
    for (uint64_t units : c.cuts) {
      m.Append(data, at, units * kUnit, true);
      at += units * kUnit;
      switch (c.between) {
        case Between::kOtherFile:
          // A stretch from the middle of another picture of the same kind.
          m.Append(other, 3 * kUnit, 5 * kUnit, false);
          break;
        case Between::kNoise:
          m.Noise(3 + seed, seed);
          break;
        case Between::kZeros:
          m.Zeros(4);
          break;
      }
      ++seed;
    }
    m.Append(data, at, data.size() - at, true);
    m.Noise(4, 99);
    const fragments::Result r =
        m.Search(png ? Format::kPng : Format::kJpeg,
                 c.known_size ? std::optional<uint64_t>(data.size()) : std::nullopt);
    ASSERT_EQ(r.outcome, Outcome::kReassembled) << r.sound_bytes << " tries " << r.tries;
    EXPECT_EQ(r.pieces, m.expected);
    EXPECT_EQ(Joined(m.bytes, r.pieces), data);
  }
}

// A piece whose continuation is gone: no choice of what follows may pass for the file.
TEST(FragmentSearch, MissingContinuationsYieldNoFile) {
  const Pictures& pics = Pictures::Get();
  if (!pics.ok) GTEST_SKIP() << "ffmpeg and cjpeg are needed";
  struct NearMiss {
    const char* file;
    const char* other;
    uint64_t units;
  } cases[] = {
      {"a.png", "b.png", 6}, {"b.png", "a.png", 11}, {"a.jpg", "b.jpg", 8},
      {"b.jpg", "a.jpg", 3}, {"r.jpg", "a.jpg", 5},  {"a.jpg", "r.jpg", 20},
  };
  for (const NearMiss& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t>& data = pics.files.at(c.file);
    const std::vector<uint8_t>& other = pics.files.at(c.other);
    const bool png = std::string(c.file).ends_with("png");
    Medium m;
    m.Append(data, 0, c.units * kUnit, true);
    // Then other data only: the rest of another picture, noise, the rest of the file shifted
    // by half a unit (so no unit boundary continues it), zeros.
    m.Append(other, 2 * kUnit, other.size(), false);
    m.Noise(8, 5);
    std::vector<uint8_t> shifted(kUnit / 2, 0x33);
    shifted.insert(shifted.end(), data.begin() + static_cast<long>(c.units * kUnit), data.end());
    m.Append(shifted, 0, shifted.size(), false);
    m.Zeros(8);
    const fragments::Result r = m.Search(png ? Format::kPng : Format::kJpeg);
    EXPECT_EQ(r.outcome, Outcome::kNotFound);
    EXPECT_TRUE(r.pieces.empty());
  }
}

}  // namespace
}  // namespace keldrin
