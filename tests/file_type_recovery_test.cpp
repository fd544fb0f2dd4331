#include "carving/file_type_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/scan_history_index.h"
#include "tests/support/scan_context_for_tests.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr uint32_t kUnit = 512;

// Record fields are packed: compare copies, since a reference to one would be misaligned.
template <typename T>
T Value(T field) {
  return field;
}

std::string RandomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

void PadToSector(std::string& image) {
  image.resize((image.size() + kUnit - 1) / kUnit * kUnit, '\0');
}

// The real sample files of every format, made by the tools that write them.
std::map<std::string, std::string> LoadSamples(const TempDir& dir) {
  const std::string archive =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/formats/samples.tar.gz";
  std::map<std::string, std::string> samples;
  if (!std::filesystem::exists(archive)) return samples;
  const std::string command = "tar -xzf '" + archive + "' -C '" + dir.path().string() + "'";
  if (std::system(command.c_str()) != 0) return samples;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "samples")) {
    samples[entry.path().filename().string()] = ReadText(entry.path().string());
  }
  return samples;
}

// A standard MIDI file of `tracks` tracks of the given event bytes.
std::string MidiFile(int tracks, std::size_t events_per_track) {
  std::string midi("MThd\0\0\0\x06\0\x01", 10);
  midi.push_back(static_cast<char>(tracks >> 8));
  midi.push_back(static_cast<char>(tracks & 0xFF));
  midi.append("\x00\x60", 2);
  for (int t = 0; t < tracks; ++t) {
    std::string events;
    for (std::size_t i = 0; i < events_per_track; ++i) events.append("\x00\x90\x3C\x40", 4);
    events.append("\x00\xFF\x2F\x00", 4);
    const uint32_t n = static_cast<uint32_t>(events.size());
    midi.append("MTrk");
    for (int s = 24; s >= 0; s -= 8) midi.push_back(static_cast<char>((n >> s) & 0xFF));
    midi.append(events);
  }
  return midi;
}

class CarvingTest : public ::testing::Test {
 protected:
  void SetUp() override { scan_.History().NextFolder(); }

  // Writes the image and opens the engine on it.
  void Open(const std::string& image) {
    image_path_ = FolderOf(work_) + "disk.img";
    WriteText(image_path_, image);
    ASSERT_EQ(OpenImageSource(image_path_, source_), kStatusOk);
    ASSERT_EQ(engine_.OpenImage(image_path_, 'E'), kStatusOk);
  }

  // Offers every sector in order, stepping as the deep scan does; the first status other than
  // 0 and 87 ends the walk and is returned.
  int32_t CarveAll() {
    std::vector<uint8_t> sector(kUnit);
    const uint64_t total = source_.TotalSectors();
    uint64_t found = 0;
    for (uint64_t s = 0; s < total;) {
      EXPECT_EQ(source_.ReadSectors(1, s, kUnit, sector.data()), kStatusOk);
      uint64_t advance = 1;
      int32_t status =
          engine_.CarveAt(kUnit, sector.data(), kUnit, s, s, total, -1, &source_, &advance, &found);
      if (status != kStatusOk && status != kStatusBadArgument) return status;
      EXPECT_GE(advance, 1u);
      s += advance;
    }
    return kStatusOk;
  }

  // Offers one sector as the deep scan does, with advance set to 1 first.
  int32_t CarveOne(uint64_t sector, uint64_t* advance, uint64_t* found) {
    std::vector<uint8_t> bytes(kUnit);
    EXPECT_EQ(source_.ReadSectors(1, sector, kUnit, bytes.data()), kStatusOk);
    *advance = 1;
    return engine_.CarveAt(kUnit, bytes.data(), kUnit, sector, 0, 100, -1, &source_, advance,
                           found);
  }

  std::map<uint64_t, ScanRecord> Records() {
    std::vector<ScanRecord> list;
    EXPECT_EQ(engine_.ListChildren(nullptr, 0, list), kStatusOk);
    std::map<uint64_t, ScanRecord> by_location;
    for (const ScanRecord& r : list) {
      const uint64_t location = r.location;  // a packed field binds to no reference
      by_location[location] = r;
    }
    return by_location;
  }

  std::string Recovered(const ScanRecord& record) {
    const std::string target = FolderOf(work_) + "out/" + std::string(record.Name());
    EXPECT_EQ(engine_.Recover(&record, target, 0), kStatusOk);
    return ReadText(target);
  }

  TempDir home_;
  TempDir work_;
  std::string image_path_;
  SectorSource source_;
  testing::TestScanContext scan_{home_.path().string()};
  CFileTypeRecovery engine_{scan_.Context()};
};

// Every carvable sample, back to back or behind random data, carved sector by sector as the
// deep scan does. Where the format's end can be found the recovered file is the original;
// formats that end only at the next file are placed right before one and end at its sector.
TEST_F(CarvingTest, CarvesEveryFormatOfARawImage) {
  TempDir samples_dir;
  std::map<std::string, std::string> samples = LoadSamples(samples_dir);
  if (samples.empty()) GTEST_SKIP() << "format samples not available";
  samples["sample.mid"] = MidiFile(3, 40);
  // The header tests know Flash movies up to version 5 and layer II frames without the
  // "original" bit; the samples' tools write newer ones.
  if (samples.count("sample.swf")) samples["sample.swf"][3] = 5;
  if (samples.count("sample.mp2")) samples["sample.mp2"][3] = 0;

  // Formats whose end the size finders find exactly; the rest run to the next boundary.
  const std::map<std::string, std::string> exact_end = {
      {"sample.jpg", "jpg"},   {"exif.jpg", "jpg"},     {"sample.gif", "gif"},
      {"sample.png", "png"},   {"sample.bmp", "bmp"},   {"sample.wav", "wav"},
      {"sample.avi", "avi"},   {"sample.wmv", "wmv"},   {"sample.swf", "swf"},
      {"sample.cab", "cab"},   {"sample.ico", "ico"},   {"sample.doc", "doc"},
      {"sample.xls", "xls"},   {"sample.ppt", "ppt"},   {"sample.docx", "docx"},
      {"sample.xlsx", "xlsx"}, {"sample.pptx", "pptx"}, {"sample.zip", "zip"},
      {"sample.pdf", "pdf"},   {"sample.7z", "7z"},     {"sample.ts", "ts"},
      {"sample.mpeg", "mpeg"}, {"sample.mid", "mid"},   {"sample.flv", "flv"},
      {"sample.mkv", "mkv"},   {"sample.mov", "mov"},   {"sample.mp3", "mp3"},
      {"sample.mp4", "mp4"},   {"sample.db", "db"},     {"sample.3gp", "3gp"},
      {"sample.tif", "tif"},   {"sample.gz", "gz"},
  };
  const std::map<std::string, std::string> until_boundary = {
      {"sample.mts", "mts"}, {"sample.mxf", "mxf"}, {"sample.mp2", "mp2"},
      {"sample.mmf", "mmf"}, {"sample.psd", "psd"}, {"sample.rm", "rmvb"},
  };

  struct Placed {
    std::string sample;
    std::string extension;
    uint64_t sector;
    bool exact;
  };
  std::vector<Placed> placed;
  std::string image = RandomBytes(3 * kUnit + 100, 1);
  PadToSector(image);
  uint32_t seed = 2;
  auto place = [&](const std::string& name, const std::string& extension, bool exact) {
    placed.push_back({name, extension, image.size() / kUnit, exact});
    image += samples.at(name);
    PadToSector(image);
  };
  // Exact ends: each followed by random data, every second one also directly by the next file.
  int n = 0;
  for (const auto& [name, extension] : exact_end) {
    if (!samples.count(name)) continue;
    place(name, extension, true);
    if (n++ % 2 == 0) image += RandomBytes(kUnit * (1 + seed % 5), seed), ++seed;
  }
  // Boundary ends: each directly followed by the next file.
  for (const auto& [name, extension] : until_boundary) {
    if (!samples.count(name)) continue;
    place(name, extension, false);
  }
  place("sample.png", "png", true);
  image += RandomBytes(4 * kUnit, 99);

  Open(image);
  ASSERT_EQ(CarveAll(), kStatusOk);
  std::map<uint64_t, ScanRecord> records = Records();
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.sample);
    auto it = records.find(p.sector);
    if (it == records.end()) {
      ADD_FAILURE() << "not found";
      continue;
    }
    const ScanRecord& record = it->second;
    const std::string& original = samples.at(p.sample);
    EXPECT_EQ(record.Name(), std::to_string(p.sector) + "." + p.extension);
    if (p.exact) {
      EXPECT_EQ(Value(record.size), original.size());
      EXPECT_TRUE(Recovered(record) == original);
    } else {
      EXPECT_EQ(Value(record.size), (original.size() + kUnit - 1) / kUnit * kUnit);
      EXPECT_EQ(Recovered(record).substr(0, original.size()), original);
    }
  }
}

TEST_F(CarvingTest, RecordFieldsNamesAndListing) {
  TempDir samples_dir;
  std::map<std::string, std::string> samples = LoadSamples(samples_dir);
  if (samples.empty()) GTEST_SKIP() << "format samples not available";
  std::string image(20480 * kUnit, '\0');
  const std::string& jpg = samples.at("sample.jpg");
  image.replace(20480 * kUnit - 2 * kUnit, 0, std::string(2 * kUnit, '\0'));
  image.resize(20480 * kUnit);
  image += jpg;
  PadToSector(image);
  // A bitmap header: its size comes from the header, so the next sector is examined again.
  const std::string& bmp = samples.at("sample.bmp");
  const uint64_t bmp_sector = image.size() / kUnit;
  image += bmp;
  PadToSector(image);
  // An executable is recognised but not carved.
  std::string mz(kUnit, '\0');
  mz[0] = 'M', mz[1] = 'Z', mz[60] = 0x40, mz[0x40] = 'P', mz[0x41] = 'E', mz[0x40 + 22] = 0x02;
  const uint64_t mz_sector = image.size() / kUnit;
  image += mz;
  Open(image);

  uint64_t found = 7;
  uint64_t advance = 0;
  ASSERT_EQ(CarveOne(20480, &advance, &found), kStatusOk);
  EXPECT_EQ(advance, (jpg.size() + kUnit - 1) / kUnit);
  EXPECT_EQ(found, 8u);
  ASSERT_EQ(CarveOne(bmp_sector, &advance, &found), kStatusOk);
  EXPECT_EQ(advance, 1u);
  EXPECT_EQ(CarveOne(mz_sector, &advance, &found), kStatusBadArgument);
  EXPECT_EQ(advance, 1u);
  EXPECT_EQ(found, 9u);

  std::map<uint64_t, ScanRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  const ScanRecord& r = records.at(20480);
  EXPECT_EQ(r.Name(), "20480.jpg");
  EXPECT_EQ(r.Kind(), EngineKind::kFileType);
  EXPECT_EQ(Value(r.drive_letter), 'E');
  EXPECT_EQ(Value(r.unit_bytes), 0xFFFFFFFFu);
  EXPECT_EQ(Value(r.content_check_passed), 1u);
  EXPECT_EQ(Value(r.is_folder), 0u);
  EXPECT_EQ(Value(r.start_unit), 0u);
  EXPECT_EQ(Value(r.size), jpg.size());
  EXPECT_EQ(Value(records.at(bmp_sector).size), bmp.size());

  uint32_t count = 0;
  EXPECT_EQ(engine_.CountFiles(nullptr, 0, &count), kStatusOk);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(engine_.GetRecordCount(), 2u);
  std::vector<ScanRecord> none;
  EXPECT_EQ(engine_.ListChildren(&r, 0, none), kStatusOk);
  EXPECT_EQ(engine_.ListChildren(nullptr, 1, none), kStatusOk);
  EXPECT_TRUE(none.empty());
  std::string path = "unchanged";
  EXPECT_EQ(engine_.GetFullPath(&r, path), kStatusOk);
  EXPECT_EQ(path, "unchanged");

  // Search and preview work on carved records like on any other.
  std::vector<ScanRecord> images;
  EXPECT_EQ(engine_.SearchByType("*.jpg", images), 1);
  ASSERT_EQ(images.size(), 1u);
  std::string temp_path;
  std::vector<uint8_t> buffer(16);
  uint64_t size = buffer.size();
  ASSERT_EQ(engine_.ReadForPreview(&r, temp_path, buffer.data(), &size, nullptr, nullptr),
            kStatusOk);
  EXPECT_EQ(ReadText(temp_path), jpg);
  EXPECT_EQ(std::filesystem::path(temp_path).filename(), "tmp.jpg");

  // The engine's log carries the start sector and the local time.
  EXPECT_EQ(engine_.LogName().rfind("File_Type_0_", 0), 0u);
}

// A continued deep scan reopens the earlier log: its records are listed with the new ones.
TEST_F(CarvingTest, ReopenedLogKeepsEarlierRecords) {
  std::string image(kUnit, '\0');
  image += MidiFile(2, 5);
  PadToSector(image);
  const uint64_t second = image.size() / kUnit;
  image += MidiFile(1, 5);
  PadToSector(image);
  Open(image);
  uint64_t found = 0;
  uint64_t advance = 0;
  ASSERT_EQ(CarveOne(1, &advance, &found), kStatusOk);
  uint32_t count = 0;
  ASSERT_EQ(engine_.CountFiles(nullptr, 0, &count), kStatusOk);  // writes the log
  CFileTypeRecovery resumed(scan_.Context());
  ASSERT_EQ(resumed.OpenImageWithLog(kUnit, engine_.LogName(), 'F', image_path_), kStatusOk);
  std::vector<uint8_t> bytes(kUnit);
  ASSERT_EQ(source_.ReadSectors(1, second, kUnit, bytes.data()), kStatusOk);
  advance = 1;
  ASSERT_EQ(
      resumed.CarveAt(kUnit, bytes.data(), kUnit, second, 0, 10, -1, &source_, &advance, &found),
      kStatusOk);
  std::vector<ScanRecord> list;
  ASSERT_EQ(resumed.ListChildren(nullptr, 0, list), kStatusOk);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Value(list[0].drive_letter), 'E');
  EXPECT_EQ(Value(list[1].drive_letter), 'F');
}

TEST(CarvingLogName, MinuteIsRightAlignedInTwoCharacters) {
  platform::LocalTime t{2019, 7, 3, 15, 5, 0, 0};
  EXPECT_EQ(CFileTypeRecovery::MakeLogName(2048, t), "File_Type_2048_20197315 5");
  t.minute = 45;
  EXPECT_EQ(CFileTypeRecovery::MakeLogName(2048, t), "File_Type_2048_2019731545");
}

int32_t CancelAfter(void* user_data, int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t,
                    int32_t) {
  int* calls_left = static_cast<int*>(user_data);
  return --*calls_left <= 0 ? CancelCode : 0;
}

// A long stream read ahead when the user cancels: the files before it stay, it leaves nothing.
TEST_F(CarvingTest, CancelDuringLookAheadKeepsEarlierRecords) {
  std::string image(kUnit, '\0');
  std::string midi = MidiFile(1, 10);
  image += midi;
  PadToSector(image);
  const uint64_t stream_sector = image.size() / kUnit;
  std::string psd("8BPS\x00\x01", 6);
  psd.resize(kUnit, '\x11');
  image += psd;
  image += RandomBytes(2 * 1024 * 1024, 5);  // many look-ahead pieces
  Open(image);
  int calls_left = 3;
  engine_.SetCallbacks(CancelAfter, nullptr, &calls_left, 90);
  EXPECT_EQ(CarveAll(), CancelCode);
  std::map<uint64_t, ScanRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Value(records.begin()->second.size), midi.size());
  EXPECT_EQ(records.count(stream_sector), 0u);
}

TEST_F(CarvingTest, RecoverEdgeCases) {
  Open(std::string(8 * kUnit, '\0'));
  ScanRecord empty = EmptyRecord();
  empty.SetName("3.bmp");
  empty.location = 3;
  const std::string target = FolderOf(work_) + "deep/er/3.bmp";
  EXPECT_EQ(engine_.Recover(&empty, target, 0), kStatusOk);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(engine_.Recover(nullptr, target, 0), kStatusBadArgument);

  // A record that runs past the end of the image fails instead of inventing bytes.
  ScanRecord beyond = empty;
  beyond.location = 6;
  beyond.size = 4 * kUnit;
  EXPECT_NE(engine_.Recover(&beyond, target, 0), kStatusOk);
}

TEST(CarvingUnopened, OperationsWithoutAStore) {
  CFileTypeRecovery engine(testing::ScratchScanContext());
  std::vector<ScanRecord> out;
  uint32_t count = 0;
  EXPECT_EQ(engine.ListChildren(nullptr, 0, out), kStatusOk);
  EXPECT_EQ(engine.CountFiles(nullptr, 0, &count), kStatusOk);
  EXPECT_EQ(engine.GetRecordCount(), 0u);
  EXPECT_EQ(engine.SetSearchCallback(nullptr, nullptr), kStatusBadArgument);
  EXPECT_EQ(engine.SearchByType("*.jpg", out), kStatusOk);
  EXPECT_EQ(engine.Scan(nullptr), kStatusOk);
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// Runs a shell command quietly; true when it succeeded.
bool Shell(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Pictures, fonts and archives of every header variant their writers make, laid as on a used
// card: the rest of each file's last sector and the gaps between files hold random bytes,
// zeros or leftovers of other files that carry the same end markers. Every file comes back byte
// for byte under its own extension; the last, cut off by the end of the medium, comes back as
// far as it goes and fails its content check.
TEST_F(CarvingTest, EveryVariantOfTheFormatsOnAUsedMedium) {
  if (!Shell("command -v convert") || !Shell("command -v gzip")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  const std::string src = "-size 300x200 plasma:fractal -seed 5";
  struct Variant {
    std::string file;
    std::string command;
    std::string extension;
  };
  const std::vector<Variant> variants = {
      {"a.png", "convert " + src + " a.png", "png"},
      {"b.png", "convert " + src + " -depth 16 -define png:compression-level=1 b.png", "png"},
      {"a.gif", "convert " + src + " -colors 64 a.gif", "gif"},
      {"b.gif", "convert -delay 10 " + src + " -colors 16 " + src + " -colors 16 -loop 0 b.gif",
       "gif"},
      {"a.jpg", "convert " + src + " -quality 85 a.jpg", "jpg"},
      {"b.jpg", "convert " + src + " -interlace Plane b.jpg", "jpg"},
      {"c.jpg", "convert " + src + " -strip c.jpg", "jpg"},  // starts with a table
      {"d.jpg", "convert " + src + " -define jpeg:restart-interval=2 d.jpg", "jpg"},
      {"a.bmp", "convert " + src + " a.bmp", "bmp"},                          // 124-byte header
      {"b.bmp", "convert " + src + " -define bmp:format=bmp4 b.bmp", "bmp"},  // 108
      {"c.bmp", "convert " + src + " BMP3:c.bmp", "bmp"},                     // 40
      {"d.bmp", "convert " + src + " -colors 16 BMP2:d.bmp", "bmp"},          // 12
      {"a.tif", "convert " + src + " -compress lzw a.tif", "tif"},
      {"b.tif", "convert " + src + " -define tiff:tile-geometry=64x64 -compress zip b.tif", "tif"},
      {"c.tif", "convert " + src + " -endian MSB -compress none c.tif", "tif"},
      {"a.gz", "convert " + src + " ppm:- | gzip -c > a.gz", "gz"},  // extra flags 0
      {"b.gz", "convert " + src + " ppm:- | gzip -9 -c > b.gz", "gz"},
      {"c.gz", "convert " + src + " ppm:- | gzip -1 -c > c.gz", "gz"},
  };
  std::vector<std::pair<std::string, std::string>> files;  // contents, extension
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    ASSERT_TRUE(Shell("cd '" + d + "' && " + v.command));
    files.emplace_back(ReadText(d + v.file), v.extension);
    ASSERT_GT(files.back().first.size(), kUnit);
  }
  for (const char* font : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"}) {
    if (std::filesystem::exists(font)) files.emplace_back(ReadText(font), "ttf");
  }

  struct Placed {
    std::size_t file;
    uint64_t sector;
  };
  std::vector<Placed> placed;
  std::mt19937 rng(19);
  // Leftovers: a piece of another of the files, end markers and all.
  auto leftover = [&](std::size_t n, std::size_t not_of) {
    const std::string& other =
        files[(not_of + 1 + rng() % (files.size() - 1)) % files.size()].first;
    std::string out;
    while (!other.empty() && out.size() < n) out += other.substr(other.size() / 3);
    out.resize(n, '\0');
    return out;
  };
  auto filler = [&](std::size_t n, std::size_t i, int kind) {
    return kind == 0 ? std::string(n, '\0') : kind == 1 ? RandomBytes(n, rng()) : leftover(n, i);
  };
  std::string image = RandomBytes(4 * kUnit, 3);
  for (std::size_t i = 0; i < files.size(); ++i) {
    placed.push_back({i, image.size() / kUnit});
    image += files[i].first;
    const std::size_t slack = (kUnit - image.size() % kUnit) % kUnit;
    image += filler(slack, i, static_cast<int>(i % 3));
    if (i % 2 == 1) image += filler(kUnit * (1 + i % 5), i, static_cast<int>(i / 2 % 3));
  }
  // Cut off by the end of the medium: only part of a JPEG is there.
  const std::string& last_jpeg = files[4].first;
  const uint64_t cut_sector = image.size() / kUnit;
  const std::size_t cut_bytes = last_jpeg.size() / 2 / kUnit * kUnit;
  image += last_jpeg.substr(0, cut_bytes);

  Open(image);
  ASSERT_EQ(CarveAll(), kStatusOk);
  std::map<uint64_t, ScanRecord> records = Records();
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.file < variants.size() ? variants[p.file].file : "font");
    auto it = records.find(p.sector);
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->second.Name(), std::to_string(p.sector) + "." + files[p.file].second);
    EXPECT_TRUE(Recovered(it->second) == files[p.file].first);
    EXPECT_EQ(Value(it->second.content_check_passed), 1u);
  }
  auto cut = records.find(cut_sector);
  ASSERT_NE(cut, records.end());
  EXPECT_EQ(Value(cut->second.size), cut_bytes);
  EXPECT_EQ(Value(cut->second.content_check_passed), 0u);
}

// Containers named by what they hold: MP4-family brands, OpenDocument and EPUB members.
TEST_F(CarvingTest, ContainersAreNamedByTheirKind) {
  auto ftyp = [](std::string_view brand) {
    std::string box(
        "\0\0\0\x18"
        "ftyp",
        8);
    box += brand;
    box += std::string("\0\0\0\0", 4) + "isom";
    box += std::string(
        "\0\0\0\x08"
        "free",
        8);
    return box;
  };
  auto zip = [](std::string_view type) {
    std::string local("PK\x03\x04\x0A\0\0\0\0\0\0\0\0\0\0\0\0\0", 18);
    const char size = static_cast<char>(type.size());
    local += std::string{size, 0, 0, 0, size, 0, 0, 0, 8, 0, 0, 0};
    return local + "mimetype" + std::string(type) + std::string(16, 'x');
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ftyp("M4A "), "m4a"},
      {ftyp("M4V "), "m4v"},
      {ftyp("mp41"), "mp4"},
      {ftyp("3g2a"), "3g2"},
      {ftyp("3gp5"), "3gp"},
      {ftyp("qt  "), "mov"},
      {zip("application/vnd.oasis.opendocument.text"), "odt"},
      {zip("application/vnd.oasis.opendocument.spreadsheet"), "ods"},
      {zip("application/epub+zip"), "epub"},
      {zip("text/plain"), "zip"},
  };
  std::string image;
  for (const auto& [header, extension] : cases) {
    image += header;
    PadToSector(image);
  }
  Open(image);
  ASSERT_EQ(CarveAll(), kStatusOk);
  std::map<uint64_t, ScanRecord> records = Records();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    auto it = records.find(i);
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->second.Name(), std::to_string(i) + "." + cases[i].second);
  }
}

}  // namespace
}  // namespace keldrin

namespace keldrin {
namespace {

// Files whose own tags name them, laid on a used medium with leftovers of other files between
// them: each carved file takes its tags' name and times, a second copy of a photo gets " (2)",
// and a file that states nothing keeps its numbered name.
TEST_F(CarvingTest, CarvedFilesAreNamedByTheirOwnTags) {
  TempDir dir;
  const std::string archive =
      std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/metadata/samples.tar.gz";
  ASSERT_EQ(std::system(("tar -xzf '" + archive + "' -C '" + dir.path().string() + "'").c_str()),
            0);
  const std::string folder = dir.path().string() + "/samples/";
  struct Placed {
    std::string file, name;
    uint64_t modified;  // FILETIME; 0 when the file states no time
    uint64_t sector = 0;
  };
  // 2019-07-14 15:22:31 and 2017-03-05 06:07:08 as FILETIMEs.
  const uint64_t taken = (1563117751ull + 11644473600ull) * 10000000ull;
  const uint64_t saved = (1488694028ull + 11644473600ull) * 10000000ull;
  std::vector<Placed> placed = {
      {"canon.jpg", "2019-07-14 15.22.31 Canon EOS 80D.jpg", taken},
      {"v24.mp3", "Miles Davis \u2013 Blue in Green.mp3", 0},
      {"report.docx", "Quarterly Report \u2013 \u00dcn\u00efcode & more.docx", saved},
      {"canon.jpg", "2019-07-14 15.22.31 Canon EOS 80D (2).jpg", taken},
      {"report.pdf", "Quarterly Report \u2013 \u00dcn\u00efcode & more.pdf", 0},
      {"tagged.flac", "Debussy \u2013 Clair de lune.flac", 0},
      {"plain.jpg", "", 0},
  };
  std::mt19937 rng(7);
  std::string image = RandomBytes(8 * kUnit, 1);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    placed[i].sector = image.size() / kUnit;
    image += ReadText(folder + placed[i].file);
    PadToSector(image);
    // Leftovers: the middle of another sample, then random bytes.
    const std::string other = ReadText(folder + placed[(i + 3) % placed.size()].file);
    image += other.substr(other.size() / 2, 3 * kUnit);
    image += RandomBytes(2 * kUnit, static_cast<uint32_t>(rng()));
    PadToSector(image);
  }
  // The office file's dates are in UTC: carved files keep local clock readings, so the zone is
  // fixed for the comparison.
  const char* zone = std::getenv("TZ");
  const std::string saved_zone = zone != nullptr ? zone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  Open(image);
  const int32_t carved = CarveAll();
  if (zone != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(carved, kStatusOk);
  std::map<uint64_t, ScanRecord> records = Records();
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.file);
    auto it = records.find(p.sector);
    ASSERT_NE(it, records.end());
    const ScanRecord& r = it->second;
    RecordExtra extra;
    engine_.GetRecordExtra(r, &extra);
    if (p.name.empty()) {
      EXPECT_EQ(r.Name(), std::to_string(p.sector) + ".jpg");
      EXPECT_EQ(ResolveNameSource(r, extra), NameSource::kNumbered);
      EXPECT_EQ(Value(r.modified), 0u);
      continue;
    }
    EXPECT_EQ(r.Name(), p.name);
    EXPECT_EQ(ResolveNameSource(r, extra), NameSource::kFileMetadata);
    if (p.modified != 0) {
      EXPECT_EQ(Value(r.modified), p.modified);
    }
    EXPECT_TRUE(Recovered(r) == ReadText(folder + p.file));
  }

  // A scan continued from its log keeps names unique against the files carved before it.
  ASSERT_EQ(engine_.OpenImageWithLog(kUnit, engine_.LogName(), 'E', image_path_), kStatusOk);
  uint64_t advance = 1, found = 0;
  ASSERT_EQ(CarveOne(placed[0].sector, &advance, &found), kStatusOk);
  std::vector<ScanRecord> list;
  ASSERT_EQ(engine_.ListChildren(nullptr, 0, list), kStatusOk);
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const ScanRecord& r) {
                            return r.Name() == "2019-07-14 15.22.31 Canon EOS 80D (3).jpg";
                          }),
            1);
}

}  // namespace
}  // namespace keldrin
