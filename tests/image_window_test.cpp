// The image window and the main window's image creation, driven through the in-memory window
// layer: the destination checks, the copy with its progress, stop and failure, and the question
// to scan the new image. The card is a disk in memory; the copy is the real one.
#include "ui/image_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/display_format.h"
#include "app/language_table.h"
#include "base/status.h"
#include "core/scan_history_index.h"
#include "storage/disks.h"
#include "tests/support/image_window_copy.h"
#include "tests/support/program_texts.h"
#include "tests/support/text_files.h"
#include "ui/memory_window.h"
#include "ui/window_texts.h"
#include "ui/workflow.h"

namespace keldrin::ui {
namespace {

using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr uint64_t kDiskSectors = 4096;  // 32 chunks of 64 KiB
constexpr uint64_t kPartFirst = 2048;
constexpr uint64_t kPartLength = 1000;

std::vector<uint8_t> DiskBytes() {
  std::vector<uint8_t> bytes(kDiskSectors * 512);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>((i / 512) * 7 + i % 251);
  }
  return bytes;
}

std::string Slice(const std::vector<uint8_t>& bytes, uint64_t first, uint64_t count) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first * 512),
                     bytes.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
}

// One removable card (disk 1) with one FAT32 partition; the destination's facts are the test's.
class CardMedia : public MediaServices {
 public:
  DestinationFacts facts;
  uint64_t partition_sectors = kPartLength;

  void BuildDiskList(DiskList& list) override {
    list = {};
    PartitionRecord p;
    p.drive_letter = 1;
    p.type_code = 11;
    p.disk_number = 1;
    p.partition_number = 1;
    p.first_sector = kPartFirst;
    p.length = partition_sectors;
    p.total_bytes = partition_sectors * 512;
    p.file_system = "FAT32";
    p.label = "CARD";
    p.device_path = "/dev/card1p1";
    list.disks[1] = {p};
  }
  bool IsRemovableDisk(int32_t disk) override { return disk == 1; }
  uint64_t FileSize(const std::string& path) override {
    return std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
  }
  ImageLayout ClassifyImage(const std::string&) override { return ImageLayout::kVolume; }
  uint64_t DiskLength(int32_t) override { return kDiskSectors * 512; }
  DestinationVerdict JudgeImageDestination(const std::string&, const std::string&,
                                           uint64_t bytes) override {
    return JudgeDestination(facts, bytes);
  }
};

class ImageWindowTest : public testing::ProgramWindowTest {
 protected:
  static const std::string& Msg(const std::string& key) {
    return LanguageTable::Get().Lookup("Messages", key);
  }
  std::string Out(const std::string& name) { return dir_.path().string() + "/" + name; }
  // Copies from the card in memory, as the program copies from the card's disk.
  ImageCopier FromCard(SectorSource& card) {
    return
        [&card](const CreateImageJob& job, const ImageCopyRequest& request, ImageCopyResult* out) {
          EXPECT_EQ(job.source_path, DiskPath(1));
          return CopySectorsToImage(card, job.output, request, out);
        };
  }
  // The texts of the message boxes the host opened, in order.
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const OpenedWindow& w : host_.opened) {
      if (w.layout.rfind("MessageBox_", 0) == 0) texts.push_back(w.texts.at("message"));
    }
    return texts;
  }
  void OpenImageMode() {
    main_.Attach(window_);
    window_.Send({"windowinit", "", -1, 0});
    window_.Click("BtnCreateImageMode");
  }

  std::vector<uint8_t> disk_ = DiskBytes();
  SectorSource card_ = MemorySource(disk_);
  CardMedia media_;
  MemoryHost host_;
  ImageCopier copy_ = FromCard(card_);  // what the main window's image copies do
  RescueCopier rescue_;                 // and its rescue copies
  DesktopWorkflow workflow_{host_, MakeEngine,
                            [this](const CreateImageJob& job, const ImageCopyRequest& request,
                                   ImageCopyResult* out) { return copy_(job, request, out); },
                            [this](const CreateImageJob& job, const RescueRequest& request,
                                   RescueResult* out) { return rescue_(job, request, out); }};
  CMainWnd main_{host_, media_, workflow_};
  MemoryWindow window_{"skin", &main_};
};

TEST_F(ImageWindowTest, WindowShowsTheCopyAndEndsComplete) {
  CreateImageJob job{DiskPath(1), kPartFirst, kPartLength, Out("part.img"), false, {}};
  CCreateImageProcessWnd wnd(host_, job, FromCard(card_));
  MemoryWindow window("CreateImageProcessWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  wnd.Join();
  window.DeliverPosted();
  EXPECT_EQ(window.CloseCode(), kEndFinished);
  EXPECT_EQ(ReadText(Out("part.img")), Slice(disk_, kPartFirst, kPartLength));
  EXPECT_EQ(window.Get("title").Text(), "Creating an image file");
  EXPECT_EQ(window.Get("stage").Text(), Msg("MSG0302") + " " + Out("part.img"));
  EXPECT_EQ(window.Get("percent").Text(), "100%");
  EXPECT_EQ(window.Get("progress").Value(), 100);
  EXPECT_EQ(window.Get("sectors").Text(), "Sectors: 1,000 / 1,000");
  EXPECT_EQ(window.Get("time").Text(), Msg("MSG0304"));  // too quick for an estimate
  EXPECT_FALSE(window.Get("unreadable").IsVisible());
  EXPECT_TRUE(wnd.FailureText().empty());
}

// The stop question holds the copy at its next report; "yes" ends it there with code 2 and
// leaves what was copied.
TEST_F(ImageWindowTest, StoppingAtFortyPercentKeepsWhatWasCopied) {
  CCreateImageProcessWnd* self = nullptr;
  std::atomic<bool> reached{false};
  ImageCopier copier = testing::CopyPausingAtFortyPercent(card_, self, reached);
  CCreateImageProcessWnd wnd(host_, {DiskPath(1), 0, 0, Out("stop.img"), false, {}}, copier);
  self = &wnd;
  MemoryWindow window("CreateImageProcessWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  while (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  host_.modal_answers = {"okbtn"};
  window.Click("cancelbtn");
  wnd.Join();
  window.DeliverPosted();
  EXPECT_EQ(host_.opened.back().texts["message"], Msg("MSG0306"));
  EXPECT_EQ(window.CloseCode(), kEndCancelled);
  EXPECT_EQ(wnd.Status(), CancelCode);
  uint64_t written = wnd.Result().sectors_written;
  EXPECT_GE(written * 100, kDiskSectors * 40);
  EXPECT_LT(written, kDiskSectors);
  EXPECT_EQ(ReadText(Out("stop.img")), Slice(disk_, 0, written));
}

// Each refusal names its reason and opens the dialog again; cancelling the dialog ends it.
TEST_F(ImageWindowTest, DestinationChecksReopenTheDialog) {
  struct Case {
    const char* what;
    DestinationFacts facts;
    uint64_t partition_sectors;
    const char* message;
  };
  DestinationFacts on_source, fat16, fat32, full, folder;
  on_source.on_source = true;
  fat16.is_fat = true;
  fat16.is_fat32 = false;
  fat32.is_fat = true;
  full.free_known = true;
  full.free_bytes = 100 * 512;
  folder.not_a_file = true;
  const uint64_t gib = (1ull << 30) / 512;
  const Case cases[] = {
      {"onto the card", on_source, kPartLength, "MSG0218"},
      {"3 GiB onto FAT16", fat16, 3 * gib, "MSG0219"},
      {"5 GiB onto FAT32", fat32, 5 * gib, "MSG0220"},
      {"more than is free", full, kPartLength, "MSG0221"},
      {"a folder", folder, kPartLength, "MSG0217"},
  };
  OpenImageMode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    media_.facts = c.facts;
    media_.partition_sectors = c.partition_sectors;
    window_.Click("BtnCreateImageMode");  // lists the card again with its new size
    window_.Get("DiskList").SelectRow(1);
    host_.opened.clear();
    std::size_t dialogs = host_.dialogs.size();
    host_.save_answers = {Out("a.img"), ""};
    window_.Click("BtnCreateImage");
    EXPECT_EQ(host_.dialogs.size(), dialogs + 2);
    EXPECT_EQ(Boxes(), std::vector<std::string>{Msg(c.message)});
    EXPECT_FALSE(std::filesystem::exists(Out("a.img")));
  }
  // FAT32 takes 3 GiB: no refusal (the copy then fails on the small card in memory).
  media_.facts = fat32;
  media_.partition_sectors = 3 * gib;
  window_.Click("BtnCreateImageMode");
  window_.Get("DiskList").SelectRow(1);
  host_.opened.clear();
  host_.save_answers = {Out("a.img")};
  window_.Click("BtnCreateImage");
  EXPECT_EQ(host_.dialogs.back().proposed_name, "1 (CARD, 3.00 GB)");
  EXPECT_EQ(host_.opened.at(0).layout, "CreateImageProcessWnd");
}

// The whole card from its group row, the partition from its row, each through the image button
// or the mode's scan button; "yes" to the question loads the image for a deep scan.
TEST_F(ImageWindowTest, ImagesOfDiskAndPartitionThenTheQuestionToScan) {
  OpenImageMode();
  struct Case {
    int row;
    const char* button;
    const char* proposed;
    std::string bytes;
  };
  const Case cases[] = {
      {0, "BtnCreateImage", "Physical Disk 2", Slice(disk_, 0, kDiskSectors)},
      {1, "BtnScan", "1 (CARD, 500.00 KB)", Slice(disk_, kPartFirst, kPartLength)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposed);
    window_.Click("BtnCreateImageMode");
    window_.Get("DiskList").SelectRow(c.row);
    std::string out = Out(std::to_string(c.row) + ".img");
    host_.opened.clear();
    host_.save_answers = {out};
    host_.modal_answers = {"okbtn"};
    window_.Click(c.button);
    EXPECT_EQ(host_.dialogs.back().proposed_name, c.proposed);
    EXPECT_EQ(host_.dialogs.back().default_extension, "img");
    EXPECT_EQ(ReadText(out), c.bytes);
    EXPECT_EQ(Boxes(), std::vector<std::string>{Msg("MSG0214")});
    EXPECT_FALSE(main_.ImageCreation());
    EXPECT_TRUE(main_.DeepScan());
    MemoryControl& list = window_.Get("DiskList");
    EXPECT_EQ(list.SelectedRow(), list.RowCount() - 1);
    EXPECT_EQ(main_.SelectedSources().at(0)->image_path, out);
  }
}

// A stopped copy asks nothing; an unreadable sector fails with the advice to skip; skipping
// completes the image, names the unreadable sectors and then asks to scan.
TEST_F(ImageWindowTest, StopFailureAndSkippingUnreadableSectors) {
  OpenImageMode();
  window_.Get("DiskList").SelectRow(1);
  EXPECT_TRUE(window_.Get("ChkSkipBad").IsVisible());

  copy_ = [](const CreateImageJob&, const ImageCopyRequest&, ImageCopyResult*) {
    return CancelCode;  // as when the user stops the copy
  };
  host_.save_answers = {Out("stopped.img")};
  window_.Click("BtnCreateImage");
  EXPECT_TRUE(Boxes().empty());

  // Sector 10 of the partition is unreadable.
  SectorSource faulty =
      FaultySource(std::shared_ptr<SectorBackend>(card_.backend(), [](SectorBackend*) {}),
                   {{(kPartFirst + 10) * 512, 512}});
  copy_ = FromCard(faulty);
  host_.save_answers = {Out("bad.img")};
  window_.Click("BtnCreateImage");
  EXPECT_EQ(Boxes(), std::vector<std::string>{Msg("MSG0217") + "\n" + Msg("MSG0223")});
  EXPECT_EQ(ReadText(Out("bad.img")), Slice(disk_, kPartFirst, 10));

  host_.opened.clear();
  window_.Toggle("ChkSkipBad");
  host_.save_answers = {Out("skipped.img")};
  host_.modal_answers = {"okbtn", "cancelbtn"};  // the warning, then no scan
  window_.Click("BtnCreateImage");
  std::string map = UnreadableMapPath(Out("skipped.img"));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0], FillText(Msg("MSG0222"), {"1", map}));
  EXPECT_EQ(Boxes()[1], Msg("MSG0214"));
  std::string expected = Slice(disk_, kPartFirst, kPartLength);
  std::fill_n(expected.begin() + 10 * 512, 512, '\0');
  EXPECT_EQ(ReadText(Out("skipped.img")), expected);
  EXPECT_TRUE(main_.ImageCreation());  // "no": stays where it was
}

// The card as the rescue copy reads it: sector 10 of the partition unreadable, and gone (every
// read ENODEV) after vanish_after reads when that is set.
class SickCard final : public SectorBackend {
 public:
  SickCard(SectorBackend& card, uint64_t vanish_after) : card_(card), left_(vanish_after) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    *got = 0;
    if (left_ != UINT64_MAX && left_-- == 0) {
      left_ = 0;
      return ENODEV;
    }
    const uint64_t bad = (kPartFirst + 10) * 512;
    if (offset <= bad && offset + n > bad) {
      card_.ReadAt(buffer, static_cast<std::size_t>(bad - offset), offset, got);
      return EIO;
    }
    return card_.ReadAt(buffer, n, offset, got);
  }
  uint64_t SizeBytes() const override { return card_.SizeBytes(); }

 private:
  SectorBackend& card_;
  uint64_t left_;
};

// The card drops off the bus during a rescue copy: the window fails with the advice to plug it
// back in; the same image chosen again continues from the map, ends with a warning naming the
// bad area, and offers the scan.
TEST_F(ImageWindowTest, RescueCopyContinuesAfterTheCardWentAway) {
  OpenImageMode();
  window_.Get("DiskList").SelectRow(1);
  ASSERT_TRUE(window_.Get("ChkRescue").IsVisible());
  window_.Toggle("ChkRescue");
  uint64_t vanish_after = 3;
  rescue_ = [&](const CreateImageJob& job, const RescueRequest& request, RescueResult* out) {
    EXPECT_EQ(job.map_path, DefaultMapPath(Out("rescue.img")));
    SectorSource sick(std::make_shared<SickCard>(*card_.backend(), vanish_after),
                      card_.TotalSectors());
    return RescueCopyToImage(sick, job.output, request, out);
  };
  host_.save_answers = {Out("rescue.img")};
  window_.Click("BtnCreateImage");
  const std::string map = DefaultMapPath(Out("rescue.img"));
  EXPECT_EQ(Boxes(),
            std::vector<std::string>{Msg("MSG0217") + "\n" + FillText(Msg("MSG0225"), {map})});
  std::string text = ReadText(map);
  // What arrived before the card went is kept; nothing is called bad for its going.
  EXPECT_NE(text.find("\n0x00000000  0x00001400  +\n0x00001400  0x0000EC00  *\n"),
            std::string::npos)
      << text;

  host_.opened.clear();
  vanish_after = UINT64_MAX;
  host_.save_answers = {Out("rescue.img")};
  host_.modal_answers = {"okbtn", "cancelbtn"};  // the warning, then no scan
  window_.Click("BtnCreateImage");
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0], FillText(Msg("MSG0226"), {FormatByteSize(512), "1", map}));
  EXPECT_EQ(Boxes()[1], Msg("MSG0214"));
  std::string expected = Slice(disk_, kPartFirst, kPartLength);
  std::fill_n(expected.begin() + 10 * 512, 512, '\0');
  EXPECT_EQ(ReadText(Out("rescue.img")), expected);
  EXPECT_NE(ReadText(map).find("\n0x00001400  0x00000200  -\n"), std::string::npos);
}

TEST(MapBar, EachCellShowsTheWorstStateItCovers) {
  RescueMap map(1000);
  map.Set(0, 500, BlockStatus::kFinished);
  map.Set(260, 1, BlockStatus::kBad);          // inside cell 1 of 4
  map.Set(750, 10, BlockStatus::kNonTrimmed);  // cell 3 of 4, the rest untried
  map.Set(500, 250, BlockStatus::kFinished);   // cell 2 all rescued
  const std::string block = "\xE2\x96\x88";
  EXPECT_EQ(MapBarMarkup(map, 4), "{c #2E9E3E}" + block + "{/c}{c #D02020}" + block +
                                      "{/c}{c #2E9E3E}" + block + "{/c}{c #E0A000}" + block +
                                      "{/c}");
  EXPECT_EQ(MapBarMarkup(RescueMap(0), 2), "{c #BBBBBB}" + block + block + "{/c}");
}

}  // namespace
}  // namespace keldrin::ui
