/*
 * Drives CMainWnd through an in-memory skin (MemoryWindow), a recording host (MemoryHost) and two
 * fakes. FakeMedia answers from maps of disks, image files, read errors and destination rules.
 * FakeWorkflow records the sources and deep flag of each scan and returns preset result codes
 * instead of scanning. Each test gets a fresh fixture: SetUp points the data home at a temporary
 * folder, writes language files whose texts echo their keys, and sets up one fixed disk and one
 * removable disk. Open then attaches the window and sends windowinit. Tests click, toggle or send
 * events through memory_ and check control state, the message boxes the host opened and the fakes'
 * logs.
 */
#include "ui/main_wnd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "tests/support/text_files.h"
#include "ui/memory_window.h"
#include "ui/message_box.h"

namespace keldrin::ui {
namespace {

using testing::FolderOf;
using testing::TempDir;
using testing::WriteText;

// Sizes follow from length in 512-byte sectors. For example, length 4096 gives total_bytes
// 2097152, which the list shows as 2.00 MB, and free_bytes is that minus the fixed 1024 used
// bytes. The device path is built from disk and number, so tests can key FakeMedia::files and
// unreadable by it; disk 1 partition 1 gives disk1p1.
PartitionRecord Volume(int32_t disk, int32_t number, uint64_t first, uint64_t length,
                       std::string fs, std::string label) {
  PartitionRecord p;
  p.disk_number = disk;
  p.partition_number = number;
  p.first_sector = first;
  p.length = length;
  p.file_system = std::move(fs);
  p.label = std::move(label);
  p.type_code = 11;
  p.total_bytes = length * 512;
  p.used_bytes = 1024;
  p.free_bytes = length * 512 - 1024;
  p.device_path = "/dev/disk" + std::to_string(disk) + "p" + std::to_string(number);
  return p;
}

// Every answer comes from public maps that a test fills before or between steps; the only thing
// recorded is which scan folders were removed.
class FakeMedia : public MediaServices {
 public:
  std::map<int32_t, std::vector<PartitionRecord>> disks;
  std::set<int32_t> removable;
  std::map<std::string, uint64_t> files;
  std::map<std::string, int32_t> partitioned;  // image path -> its disk number
  std::string destination_fs = "ext4";
  // Zero turns the free-space rule in JudgeImageDestination off.
  uint64_t destination_free = 0;
  std::vector<std::string> removed_folders;

  // Replaces the whole list on every call, so a refresh sees exactly the disks now in the map,
  // including ones just inserted or erased.
  void BuildDiskList(DiskList& list) override {
    list = {};
    list.disks = disks;
  }
  bool IsRemovableDisk(int32_t disk) override { return removable.count(disk) != 0; }
  // operator[] inserts 0 for an unknown path, so a file the test never listed reads as empty.
  uint64_t FileSize(const std::string& path) override { return files[path]; }
  std::map<std::string, int32_t> unreadable;  // path -> error
  // The stored size is reported even for an unreadable path. A nonzero code is shown by the window
  // as its system error text; the tests map 13 to Permission denied and 5 to Input/output error.
  int32_t ReadStatus(const std::string& path, uint64_t* bytes) override {
    *bytes = files[path];
    return unreadable.count(path) != 0 ? unreadable[path] : 0;
  }
  // Only a path registered in partitioned counts as a whole-disk image; every other image is a
  // single volume.
  ImageLayout ClassifyImage(const std::string& path) override {
    return partitioned.count(path) ? ImageLayout::kPartitioned : ImageLayout::kVolume;
  }
  // at() throws for a path missing from partitioned, so this must only be reached for images that
  // ClassifyImage called partitioned.
  int32_t RegisterImageDisk(const std::string& path) override { return partitioned.at(path); }
  // Only disk 1, the removable card, has a length: 8 << 30 bytes, or 8 GiB. This is the size the
  // FAT16 and FAT32 refusals in the image test depend on.
  uint64_t DiskLength(int32_t disk) override { return disk == 1 ? 8ull << 30 : 0; }
  // A small judge with the real one's rules: the card itself, FAT16 under /media/fat.
  DestinationVerdict JudgeImageDestination(const std::string& source, const std::string& output,
                                           uint64_t bytes) override {
    // Writing into /media/card while the source is the card's disk path is refused before any size
    // rule is checked.
    if (output.rfind("/media/card", 0) == 0 && source == DiskPath(1)) {
      return DestinationVerdict::kOnSource;
    }
    // A path under /media/fat counts as FAT16 whatever destination_fs says. For other paths,
    // destination_fs decides whether the FAT32 limit applies.
    bool fat16 = output.rfind("/media/fat", 0) == 0;
    if (fat16 && bytes > kFatMaxFileBytes) return DestinationVerdict::kFatFileLimit;
    if (!fat16 && destination_fs == "FAT32" && bytes > kFat32MaxFileBytes) {
      return DestinationVerdict::kFat32FileLimit;
    }
    if (destination_free != 0 && destination_free < bytes) {
      return DestinationVerdict::kNotEnoughSpace;
    }
    return DestinationVerdict::kOk;
  }
  // Every scan reports the same folder, so the length of removed_folders counts how many earlier
  // scan folders were dropped.
  std::string CurrentScanFolder() override { return "/scan/1/"; }
  void RemoveScanFolder(const std::string& folder) override { removed_folders.push_back(folder); }
};

// RunScan logs its call and returns scan_code. during_scan runs inside that call, which lets a
// test refresh devices, request closing or change codes while the window believes a scan is
// running.
class FakeWorkflow : public WorkflowWindows {
 public:
  int scan_code = 0;
  int image_code = 0;
  std::vector<std::vector<std::string>> scans;  // keys of the sources of each scan
  std::vector<bool> deep;
  std::function<void()> during_scan;
  std::vector<SourceDescriptor*> last_sources;  // what a results page would point at
  int RunScan(IWindow&, std::vector<SourceDescriptor*> sources, bool deep_scan) override {
    // Kept so a test can check that these pointers survive later device refreshes.
    last_sources = sources;
    std::vector<std::string> keys;
    for (SourceDescriptor* s : sources) {
      // Images are keyed by path and partitions by disk:partition, so the card's first volume is
      // 1:1.
      keys.push_back(s->is_image ? s->image_path
                                 : std::to_string(s->partition.disk_number) + ":" +
                                       std::to_string(s->partition.partition_number));
    }
    scans.push_back(keys);
    deep.push_back(deep_scan);
    if (during_scan) during_scan();
    return scan_code;
  }
  // Ignores its arguments; only the returned code matters to the image-creation flow.
  int RunCreateImage(IWindow&, const SourceDescriptor&, const std::string&, bool, bool) override {
    return image_code;
  }
  std::vector<std::string> notes;
  std::vector<std::string> ScanNotes() const override { return notes; }
  int searches = 0;
  // Only counted; the close test expects zero searches after a stopped scan.
  void RunSearchAndFillResults(IWindow&, std::vector<SourceDescriptor*>) override { ++searches; }
  bool busy = false;
  bool stop_answer = false;  // the user's answer to the stop question
  int stop_questions = 0;
  bool Busy() const override { return busy; }
  // Counts every stop question and returns the preset answer; the close test expects two questions
  // in one scan.
  bool AskStop() override {
    ++stop_questions;
    return stop_answer;
  }
};

// Language files whose texts name their keys, so a test sees which text went where.
void WriteLanguages(const std::string& folder) {
  std::filesystem::create_directories(folder + "Languages");
  // English is the default, and German is listed with the display name Deutsch, which the assist
  // menu shows.
  WriteText(folder + "config.ini",
            "[DefaultLanguage]\nDefault=English\n[Languages]\nEnglish=English\nGerman=Deutsch\n");
  // Each plain key gets the value en<key> or de<key>, so an expected text such as enMSG0105 names
  // the key the window used.
  std::string english = "[Messages]\n", german = "[Messages]\n";
  for (const char* key :
       {"MSG0101", "MSG0202", "MSG0203", "MSG0204", "MSG0205", "MSG0206", "MSG0207", "MSG0208",
        "MSG0209", "MSG0210", "MSG0211", "MSG0214", "MSG0216", "MSG0217", "MSG0218", "MSG0219",
        "MSG0220", "MSG0221", "MSG0401", "MSG0402", "MSG0403", "MSG0404", "MSG0405", "MSG0501",
        "MSG0503", "MSG0504", "MSG0505", "MSG0506", "MSG0522", "MSG0514", "MSG0515", "MSG0516",
        "MSG0517", "MSG0518", "MSG0519", "MSG0520", "MSG0105", "MSG1232", "MSG0507", "MSG0601",
        "MSG0801", "MSG1209", "MSG1219", "MSG1241", "MSG0814", "MSG0815", "MSG1243"}) {
    english += std::string(key) + "=en" + key + "\n";
    german += std::string(key) + "=de" + key + "\n";
  }
  // Keys with %s placeholders get formats of their own so tests can check the arguments filled in.
  // German defines only MSG1230 and BtnNext besides the echoed keys.
  english += "MSG0508=%s: %s\nMSG0509=empty %s\nMSG0510=small %s %s\nMSG0511=no fs on %s\n";
  english += "MSG0512=unreadable (%s)\nMSG0513=%s: %s\nMSG1230=about %s\n";
  english += "MSG0802=found %s files\n[MainWnd]\nBtnNext=Next\nTypeTree=Types\n";
  english += "[MenuWnd]\nitem_language=Language\n[MessageBox]\nokbtn=OK\n";
  german += "MSG1230=about %s\n[MainWnd]\nBtnNext=Weiter\n";
  WriteText(folder + "Languages/English.ini", english);
  WriteText(folder + "Languages/German.ini", german);
}

class MainWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any part of the window reads the data home; the final 1 overwrites the value left
    // by an earlier test.
    setenv("KELDRIN_DATA_HOME", dir_.path().c_str(), 1);
    // Clears scan state held by the program between tests, so scans and folders from one test do
    // not leak into the next.
    ResetProgramScanContext();
    WriteLanguages(FolderOf(dir_));
    LanguageTable::ResetShared(FolderOf(dir_));
    // Disk 0 is never marked removable, so it does not appear in the list. Disk 1 has two
    // partitions, and the second has an empty label.
    media_.disks[0] = {Volume(0, 1, 2048, 1 << 20, "ext4", "system")};  // fixed disk
    media_.disks[1] = {Volume(1, 1, 2048, 4096, "FAT32", "CARD"),
                       Volume(1, 2, 8192, 4096, "NTFS", "")};
    media_.removable = {1};
  }
  // windowinit is what applies the texts, fills the list and shows the home page, so any control
  // state a test presets must be set before Open.
  void Open() {
    window_.Attach(memory_);
    memory_.Send({"windowinit", "", -1, 0});
  }
  MemoryControl& C(const std::string& name) { return memory_.Get(name); }
  ListRow SelectedRow() { return C("DiskList").Row(C("DiskList").SelectedRow()); }
  // Returns an empty string when no box has opened, so a test can check that nothing was shown.
  std::string LastBoxText() {
    return host_.opened.empty() ? "" : host_.opened.back().texts["message"];
  }

  TempDir dir_;
  FakeMedia media_;
  FakeWorkflow workflow_;
  MemoryHost host_;
  // Members are built in declaration order, so host_, media_ and workflow_ exist before window_
  // takes references to them, and window_ exists before memory_ takes its address.
  CMainWnd window_{host_, media_, workflow_};
  MemoryWindow memory_{"skin", &window_};
};

TEST_F(MainWndTest, StartsOnTheHomePageWithTextsAndEveryExtensionChosen) {
  C("BtnNext").SetEnabled(false);  // a disabled control gets its text and stays disabled
  Open();
  EXPECT_FALSE(C("BtnNext").IsEnabled());
  // Applying the text relayouts the disabled button exactly once.
  EXPECT_EQ(C("BtnNext").Relayouts(), 1);
  EXPECT_EQ(memory_.Title(), "Norvenda Keldrin");
  EXPECT_FALSE(C("BtnLikeIt").IsVisible());  // nothing behind it: not shown
  EXPECT_EQ(C("BtnStart").ToolTip(), "enMSG0105");
  EXPECT_EQ(window_.Page(), 0);
  EXPECT_EQ(C("TabPage").Value(), 0);
  EXPECT_EQ(C("LblProductName").Text(), "enMSG1209");
  EXPECT_EQ(C("BtnStart").Text(), "enMSG1219");
  EXPECT_EQ(C("BtnNext").Text(), "Next");
  EXPECT_EQ(C("TypeTree").ItemText(), "Types");  // tree texts go on the item label
  for (const char* hidden : {"ToolBar2", "ToolBar3", "ToolBtn", "Txt1", "Txt2", "SubBar2"}) {
    EXPECT_FALSE(C(hidden).IsVisible()) << hidden;
  }
  EXPECT_TRUE(C("SubBar1").IsVisible());
  EXPECT_TRUE(C("BtnStart").IsEnabled());
  // Maps each extension to the option control that chose it; at start every option is chosen.
  const auto& chosen = window_.ChosenExtensions();
  EXPECT_EQ(chosen.at("jpeg"), "OptJpg");
  EXPECT_EQ(chosen.at("7z"), "Opt7z");
  EXPECT_EQ(chosen.at("sqlite"), "OptSqlite");
}

TEST_F(MainWndTest, ModeButtonsSetTheFlagsAndOpenTheMediaPage) {
  Open();
  struct Case {
    const char* button;
    bool deep, image;
    const char* scan_image;
    const char* step_title;
    const char* mode;  // leads the page's first line
    const char* scan_text;
  } cases[] = {
      {"BtnDeletedRecovery", false, false, "btn_scan.png", "enMSG0503", "enMSG0514", "enMSG0519"},
      {"BtnFormattedRecovery", true, false, "btn_scan.png", "enMSG0503", "enMSG0516", "enMSG0519"},
      {"BtnDeletedRecovery", false, false, "btn_scan.png", "enMSG0503", "enMSG0514", "enMSG0519"},
      {"BtnCreateImageMode", false, true, "btn_create_image.png", "enMSG0211", "enMSG0517",
       "enMSG0518"},  // keeps deep
      {"BtnDeepRecovery", true, false, "btn_scan.png", "enMSG0503", "enMSG0515", "enMSG0519"},
      {"BtnStart", true, false, "btn_scan.png", "enMSG0503", "enMSG0515", "enMSG0519"},
  };
  // Each case first returns to the home page with BtnPrev. The flags expected by a row depend on
  // the buttons clicked before it, so the order of the rows matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    memory_.Click("BtnPrev");
    ASSERT_EQ(window_.Page(), 0);
    memory_.Click(c.button);
    EXPECT_EQ(window_.Page(), 1);
    EXPECT_EQ(window_.DeepScan(), c.deep);
    EXPECT_EQ(window_.ImageCreation(), c.image);
    EXPECT_NE(C("BtnScan").Image().find(c.scan_image), std::string::npos);
    // rfind(prefix, 0) == 0 checks only that Txt1 starts with the mode text and a colon.
    EXPECT_EQ(C("Txt1").Text().rfind(std::string(c.mode) + ": ", 0), 0u) << C("Txt1").Text();
    EXPECT_EQ(C("BtnScan").Text(), c.scan_text);
    EXPECT_EQ(C("TabScan").Text(), c.step_title);
    EXPECT_EQ(C("Txt1").TextColor(), 0xFF0089BEu);
    EXPECT_TRUE(C("SubBar2").IsVisible());
    EXPECT_FALSE(C("SubBar1").IsVisible());
  }
}

TEST_F(MainWndTest, PagesWalkForwardAndBackWithTheirColoursAndTexts) {
  Open();
  memory_.Click("BtnNext");
  EXPECT_EQ(window_.Page(), 1);
  memory_.Click("BtnNext");
  EXPECT_EQ(window_.Page(), 2);
  EXPECT_EQ(C("Txt1").TextColor(), 0xFFE47100u);
  EXPECT_EQ(C("Txt1").Text(), "enMSG0601");
  EXPECT_TRUE(C("BtnScan").IsVisible());
  EXPECT_FALSE(C("BtnRecover").IsVisible());
  // The count is fed into the MSG0802 format on page 3, where it appears wrapped in font and
  // colour markup.
  window_.SetFoundCount(42);
  memory_.Click("BtnNext");
  EXPECT_EQ(window_.Page(), 3);
  EXPECT_EQ(C("Txt1").TextColor(), 0xFF316D1Eu);
  EXPECT_EQ(C("Txt2").Text(), "found {f 7}{c #316D1E}42{/c}{/f} files");
  EXPECT_TRUE(C("Txt2").ShowsMarkup());
  EXPECT_FALSE(C("BtnScan").IsVisible());
  EXPECT_TRUE(C("BtnRecover").IsVisible());
  EXPECT_TRUE(C("SelectedFileInfo").IsVisible());
  memory_.Click("BtnPrev");
  EXPECT_EQ(window_.Page(), 1);
  EXPECT_TRUE(C("BtnScan").IsVisible());
  // Toggling the tab jumps straight to page 2 without passing the Next checks.
  memory_.Toggle("TabFileType");
  EXPECT_EQ(window_.Page(), 2);
  memory_.Click("BtnPrev");
  memory_.Click("BtnPrev");
  EXPECT_EQ(window_.Page(), 0);

  // With no medium to scan, the media page will not move on.
  C("BtnScan").SetEnabled(false);
  // The first Next reaches the media page. The second is refused because BtnScan is disabled, and
  // the box shows a fixed English sentence rather than a language key.
  memory_.Click("BtnNext");
  memory_.Click("BtnNext");
  EXPECT_EQ(window_.Page(), 1);
  EXPECT_EQ(LastBoxText(), "Please select disk media for next step!");
}

TEST_F(MainWndTest, CategoryBoxesDriveTheChosenExtensionsAndTheStartButton) {
  Open();
  // Clearing the five categories one by one keeps the master box unchecked and Start enabled,
  // because ChkOther's extensions such as exe remain chosen.
  for (const char* box : {"ChkPhoto", "ChkMusic", "ChkOffice", "ChkVideo", "ChkArchive"}) {
    memory_.Toggle(box);
    EXPECT_FALSE(C("ChkRecoverAll").IsChecked());
    EXPECT_TRUE(C("BtnStart").IsEnabled());
  }
  EXPECT_EQ(window_.ChosenExtensions().count("jpg"), 0u);
  EXPECT_EQ(window_.ChosenExtensions().at("exe"), "OptExe");
  // With the last category cleared, nothing is chosen and Start is disabled.
  memory_.Toggle("ChkOther");
  EXPECT_TRUE(window_.ChosenExtensions().empty());
  EXPECT_FALSE(C("BtnStart").IsEnabled());

  memory_.Toggle("ChkPhoto");
  EXPECT_TRUE(C("BtnStart").IsEnabled());
  EXPECT_EQ(window_.ChosenExtensions().at("png"), "OptPng");
  EXPECT_EQ(window_.ChosenExtensions().count("mp3"), 0u);

  memory_.Toggle("ChkRecoverAll");  // the master checks every member
  EXPECT_TRUE(C("ChkMusic").IsChecked());
  EXPECT_TRUE(C("ChkRecoverAll").IsChecked());
  EXPECT_EQ(window_.ChosenExtensions().at("mp3"), "OptMp3");
  memory_.Toggle("ChkRecoverAll");
  EXPECT_TRUE(window_.ChosenExtensions().empty());
  EXPECT_FALSE(C("BtnStart").IsEnabled());
  EXPECT_FALSE(C("ChkPhoto").IsChecked());

  // The first toggle of a lone option leaves nothing chosen; the second chooses pdf alone.
  memory_.Toggle("OptPdf");  // an option of the file-type page on its own
  EXPECT_EQ(window_.ChosenExtensions().size(), 0u);
  memory_.Toggle("OptPdf");
  EXPECT_EQ(window_.ChosenExtensions().at("pdf"), "OptPdf");
}

TEST_F(MainWndTest, DiskListShowsRemovableDisksAndLoadedImages) {
  // 3 MiB is shown as 3.00 MB in the image row and in Label2.
  media_.files["/data/card.img"] = 3 * 1024 * 1024;
  media_.files["/data/disk.img"] = 1 << 30;
  // disk.img is a partitioned image registered as kFirstImageDisk. Its volumes are listed under
  // the image group, not as a disk of their own.
  media_.partitioned["/data/disk.img"] = kFirstImageDisk;
  media_.disks[kFirstImageDisk] = {Volume(kFirstImageDisk, 1, 2048, 2048, "FAT", "A"),
                                   Volume(kFirstImageDisk, 2, 4096, 2048, "NTFS", "B")};
  Open();
  MemoryControl& list = C("DiskList");
  ASSERT_EQ(list.RowCount(), 3);  // the fixed disk and the image disk are not listed by themselves
  // The group row for disk 1 shows the number 2, one above the disk's index; the image test's
  // proposed name Physical Disk 2 follows the same rule.
  EXPECT_EQ(list.Row(0).cells[0], "{f 5}{x 5}{i removable_drive.png 1 0}{x 2}enMSG0202 2{/5}");
  EXPECT_TRUE(list.Row(0).group);
  EXPECT_EQ(list.Row(1).cells, (std::vector<std::string>{"{f 4}{x 2}1: CARD{/f}", "{f 4}FAT32{/f}",
                                                         "{f 4}2.00 MB{/f}"}));
  EXPECT_EQ(list.Row(2).parent, 0);
  EXPECT_EQ(list.Row(1).height, 30);
  EXPECT_EQ(list.SelectedRow(), 1);  // first partition of a removable disk
  EXPECT_EQ(C("Label1").Text(), "enMSG0203 1");
  EXPECT_EQ(C("Label2").Text(), "enMSG0204 CARD");
  EXPECT_EQ(C("Label3").Text(), "enMSG0205 FAT32");
  EXPECT_EQ(C("Label4").Text(), "enMSG0206 2.00 MB");
  EXPECT_EQ(C("Label4").ToolTip(), "enMSG0206 2.00 MB");
  // Row 2 is the NTFS partition, which has no label.
  list.SelectRow(2);
  EXPECT_EQ(C("Label2").Text(), "enMSG0204");  // no label: the prefix alone

  // The host answers the next open dialog with card.img; disk.img is loaded directly.
  host_.open_answers = {"/data/card.img"};
  memory_.Click("BtnLoadImage");
  EXPECT_EQ(host_.dialogs.back().filter_pattern, "*.img");
  window_.LoadImage("/data/disk.img");
  // Seven rows: the card's group and two partitions, the image group, card.img, and the two
  // volumes of disk.img.
  ASSERT_EQ(list.RowCount(), 7);
  EXPECT_EQ(list.Row(3).name, "ImageFile");
  EXPECT_EQ(list.Row(3).cells[0], "{f 7}{x 5}{i image_files.png 1 0}{x 2}enMSG0522{/f}");
  EXPECT_EQ(list.Row(4).cells,
            (std::vector<std::string>{"{f 5}card.img{/f}", "", "{f 5}3.00 MB{/f}"}));
  EXPECT_EQ(list.Row(5).cells[0], "{f 5}disk.img: 1 A{/f}");  // volumes inside a disk image
  EXPECT_EQ(list.Row(6).cells[1], "{f 5}NTFS{/f}");
  list.SelectRow(4);
  EXPECT_EQ(C("Label1").Text(), "enMSG0209 /data/card.img");
  EXPECT_EQ(C("Label2").Text(), "enMSG0210 3.00 MB");
  // An image row has no file system, so Label3 is left empty.
  EXPECT_EQ(C("Label3").Text(), "");

  // Image rows leave in image-creation mode and come back in recovery mode.
  memory_.Click("BtnCreateImageMode");
  for (int row = 3; row < 7; ++row) EXPECT_FALSE(list.Row(row).visible) << row;
  // With the image rows hidden, the selection falls back to the card's first partition.
  EXPECT_EQ(list.SelectedRow(), 1);
  memory_.Click("BtnDeletedRecovery");
  for (int row = 3; row < 7; ++row) EXPECT_TRUE(list.Row(row).visible) << row;

  // A group row scans all its children; a double click on a group folds it.
  list.SelectRow(3);
  // The expected keys show kFirstImageDisk is 1000, and the group scan covers card.img and both
  // disk.img volumes.
  memory_.Click("BtnScan");
  ASSERT_EQ(workflow_.scans.size(), 1u);
  EXPECT_EQ(workflow_.scans[0], (std::vector<std::string>{"/data/card.img", "1000:1", "1000:2"}));
  EXPECT_FALSE(workflow_.deep[0]);
  // Events are sent as name, control, row and a parameter.
  memory_.Send({"list_item_dbclick", "DiskList", 3, 0});
  EXPECT_FALSE(list.Row(3).expanded);
  EXPECT_FALSE(list.Row(4).visible);
  memory_.Send({"list_item_dbclick", "DiskList", 1, 0});  // a partition row scans it
  EXPECT_EQ(workflow_.scans.back(), (std::vector<std::string>{"1:1"}));
}

TEST_F(MainWndTest, WithoutRemovableDisksOnlyImagesAreListed) {
  media_.removable.clear();
  Open();
  // Without a removable disk there is no row at all, not even an empty group.
  EXPECT_EQ(C("DiskList").RowCount(), 0);
  memory_.Click("BtnStart");
  // A scan with nothing selected opens an information box and runs no scan.
  memory_.Click("BtnScan");
  EXPECT_TRUE(workflow_.scans.empty());
  EXPECT_EQ(LastBoxText(), "enMSG0505");
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Information");
  media_.files["/x/a.img"] = 512;
  window_.LoadImage("/x/a.img");
  // One image adds its group and its row, and the row at index 1 is selected.
  EXPECT_EQ(C("DiskList").RowCount(), 2);
  EXPECT_EQ(C("DiskList").SelectedRow(), 1);
}

TEST_F(MainWndTest, DeviceChangesRefreshAfterTheTimerAndSelectNewcomers) {
  Open();
  memory_.Click("BtnStart");
  media_.disks[2] = {Volume(2, 1, 2048, 4096, "exFAT", "NEW")};
  media_.removable.insert(2);
  window_.OnDeviceArrival();
  // Arrival only arms the PartitionListBar timer for 5000 ms; the list waits for the timer event.
  EXPECT_EQ(C("PartitionListBar").Timers().at(kTimerArrival), 5000);
  EXPECT_EQ(C("DiskList").RowCount(), 3);  // nothing before the timer fires
  memory_.Send({"timer", "PartitionListBar", -1, kTimerArrival});
  EXPECT_TRUE(C("PartitionListBar").Timers().empty());
  // Disk 2 adds its group and one partition, and the newcomer is selected.
  ASSERT_EQ(C("DiskList").RowCount(), 5);
  EXPECT_EQ(SelectedRow().cells[0], "{f 4}{x 2}1: NEW{/f}");

  // During a scan the newcomer is listed but the selection stays.
  media_.disks[3] = {Volume(3, 1, 2048, 4096, "FAT", "LATE")};
  media_.removable.insert(3);
  // The refresh fires while RunScan is running, so the list changes mid-scan.
  workflow_.during_scan = [&] { memory_.Send({"timer", "PartitionListBar", -1, kTimerArrival}); };
  memory_.Click("BtnScan");
  ASSERT_EQ(C("DiskList").RowCount(), 7);
  EXPECT_EQ(SelectedRow().cells[0], "{f 4}{x 2}1: NEW{/f}");
  EXPECT_TRUE(workflow_.deep.back());

  // Removal: the rows go, the selection falls back to the first removable partition.
  workflow_.during_scan = nullptr;
  media_.disks.erase(2);
  window_.OnDeviceRemoval();
  // Removal uses its own timer id, separate from arrival.
  memory_.Send({"timer", "PartitionListBar", -1, kTimerRemoval});
  EXPECT_EQ(C("DiskList").RowCount(), 5);
  EXPECT_EQ(SelectedRow().cells[0], "{f 4}{x 2}1: CARD{/f}");
}

// The results page keeps pointers to the scanned media; a device refresh must neither move a
// medium that stays nor free one that went while its results are shown.
TEST_F(MainWndTest, ScannedMediaOutliveDeviceRefreshes) {
  Open();
  memory_.Click("BtnStart");
  memory_.Click("BtnScan");
  ASSERT_EQ(workflow_.last_sources.size(), 1u);
  // The pointer the workflow received is the one a results page would keep.
  SourceDescriptor* card = workflow_.last_sources[0];

  media_.disks[2] = {Volume(2, 1, 2048, 4096, "exFAT", "NEW")};
  media_.removable.insert(2);
  window_.OnDeviceArrival();
  memory_.Send({"timer", "PartitionListBar", -1, kTimerArrival});
  bool still_listed = false;
  // Sources holds owning pointers; comparing get() checks that the card's descriptor was kept in
  // place, not rebuilt.
  for (const auto& s : window_.Sources()) still_listed |= s.get() == card;
  EXPECT_TRUE(still_listed);

  media_.disks.erase(1);
  window_.OnDeviceRemoval();
  memory_.Send({"timer", "PartitionListBar", -1, kTimerRemoval});
  // Reading through the old pointer after disk 1 is gone relies on the window keeping the
  // descriptor alive.
  EXPECT_EQ(card->partition.label, "CARD");  // gone from the list, alive for its results
}

TEST_F(MainWndTest, ANewScanDropsTheFolderOfTheLastFastScan) {
  Open();
  memory_.Click("BtnDeletedRecovery");
  memory_.Click("BtnScan");
  // The first fast scan has no earlier folder to drop.
  EXPECT_TRUE(media_.removed_folders.empty());
  memory_.Click("BtnDeepRecovery");
  memory_.Click("BtnScan");
  // The deep scan drops the folder left by the fast scan before it.
  EXPECT_EQ(media_.removed_folders, (std::vector<std::string>{"/scan/1/"}));
  memory_.Click("BtnScan");  // the last scan was deep: its folder stays for resuming
  EXPECT_EQ(media_.removed_folders.size(), 1u);
  // Code 3 on a readable medium of 2 MiB, 2 << 20 bytes, leads to the generic error box.
  workflow_.scan_code = 3;
  media_.files["/dev/disk1p1"] = 2 << 20;  // readable and large enough: the engine said no
  memory_.Click("BtnScan");
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Error");
  EXPECT_EQ(LastBoxText(), "enMSG0504");
}

TEST_F(MainWndTest, ImageDestinationsAreCheckedAndTheDialogReopens) {
  Open();
  memory_.Click("BtnCreateImageMode");
  // Row 0 is the card's group, so the source is the 8 GiB disk from DiskLength.
  C("DiskList").SelectRow(0);  // the whole card
  media_.destination_fs = "FAT32";
  // Each refused path reopens the save dialog with the next answer. Once the answers run out, the
  // dialog counts as cancelled.
  host_.save_answers = {"/media/fat/a.img", "/home/u/a.img"};
  memory_.Click("BtnCreateImage");
  EXPECT_EQ(host_.dialogs.back().proposed_name, "Physical Disk 2");
  ASSERT_EQ(host_.opened.size(), 2u);  // then the dialog is cancelled: no further box
  EXPECT_EQ(host_.opened[0].texts["message"], "enMSG0219");  // 8 GiB onto FAT16
  EXPECT_EQ(host_.opened[1].texts["message"], "enMSG0220");  // 8 GiB onto FAT32

  host_.opened.clear();
  C("DiskList").SelectRow(1);
  media_.destination_fs = "ext4";
  // The judge only refuses /media/card when the source is DiskPath(1), so the expected refusal
  // shows that the window passes the card's disk path even for its partition.
  host_.save_answers = {"/media/card/a.img", "/home/u/a.img"};
  media_.destination_free = 0;
  memory_.Click("BtnCreateImage");
  EXPECT_EQ(host_.opened[0].texts["message"], "enMSG0218");  // onto the source itself
  // Accepted: asked whether to scan the new image, yes loads it and selects it.
  EXPECT_EQ(host_.opened[1].layout, "MessageBox_Question");
  EXPECT_EQ(host_.opened[1].texts["message"], "enMSG0214");
  // After the question is accepted, image-creation mode ends, and the new image is loaded and
  // selected.
  EXPECT_FALSE(window_.ImageCreation());
  EXPECT_EQ(SelectedRow().cells[0], "{f 5}a.img{/f}");

  host_.opened.clear();
  // The first partition is 4096 sectors, or 2 MiB, so 100 free bytes triggers the not-enough-space
  // refusal.
  media_.destination_free = 100;
  C("DiskList").SelectRow(1);
  host_.save_answers = {"/home/u/small.img"};
  memory_.Click("BtnCreateImage");
  EXPECT_EQ(host_.opened.at(0).texts["message"], "enMSG0221");
}

TEST_F(MainWndTest, TheAssistMenuSwitchesTheLanguage) {
  Open();
  host_.menu_answers = {"German"};
  memory_.Click("BtnAssist");
  ASSERT_EQ(host_.menus.size(), 1u);
  // The language entry is the fifth item of the first menu shown.
  const MenuItem& languages = host_.menus[0][4];
  EXPECT_EQ(languages.text, "Language");
  ASSERT_EQ(languages.children.size(), 2u);
  EXPECT_EQ(languages.children[1].text, "Deutsch");
  // The current language is marked with point.png, and the other has no image.
  EXPECT_NE(languages.children[0].image.find("point.png"), std::string::npos);
  EXPECT_TRUE(languages.children[1].image.empty());
  EXPECT_EQ(C("BtnNext").Text(), "Next");  // not before the message arrives
  // The switch is applied only when the posted message is delivered.
  memory_.DeliverPosted();
  EXPECT_EQ(C("BtnNext").Text(), "Weiter");
  EXPECT_EQ(C("LblProductName").Text(), "deMSG1209");
  // The media list's column titles follow the language too.
  EXPECT_EQ(C("DiskList").Headers(),
            (std::vector<std::string>{"deMSG0814", "deMSG1243", "deMSG0815"}));
  EXPECT_EQ(LanguageTable::Get().CurrentLanguage(), "German");

  // Help pages by their part, an About box with the version and the licence, then exit.
  host_.menu_answers = {"item_help", "item_faq", "item_support", "item_about", "item_exit"};
  // The host gives one answer per click, so three clicks open the three help pages in order.
  for (int i = 0; i < 3; ++i) memory_.Click("BtnAssist");
  EXPECT_EQ(host_.urls,
            (std::vector<std::string>{CMainWnd::HelpUrl("start"), CMainWnd::HelpUrl("faq"),
                                      CMainWnd::HelpUrl("support")}));
  EXPECT_NE(host_.urls[0].find("/help/index.html#start"), std::string::npos);
  memory_.Click("BtnAssist");
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Information");
  // The version fills the %s of MSG1230, and MSG1232 follows on a new line.
  EXPECT_EQ(LastBoxText(), std::string("about ") + CMainWnd::Version() + "\ndeMSG1232");
  EXPECT_STRNE(CMainWnd::Version(), "unknown");
  EXPECT_FALSE(memory_.Closed());
  // The fifth answer, item_exit, closes the window.
  memory_.Click("BtnAssist");
  EXPECT_TRUE(memory_.Closed());
}

TEST_F(MainWndTest, MessageBoxKindsHaveTheirLayoutsTitlesAndAnswers) {
  Open();
  struct Case {
    int kind;
    const char* layout;
    const char* title;
  } cases[] = {{0, "MessageBox_Error", "enMSG0401"},       {1, "MessageBox_Confirm", "enMSG0402"},
               {2, "MessageBox_Information", "enMSG0403"}, {3, "MessageBox_Warning", "enMSG0405"},
               {4, "MessageBox_Question", "enMSG0404"},    {9, "MessageBox_Error", "enMSG0401"}};
  // Kind 9 has no layout of its own and falls back to the error layout and title.
  for (const Case& c : cases) {
    host_.modal_answers = {"okbtn"};
    // The OK button returns 1, while cancel and close both return 2.
    EXPECT_EQ(ShowMessageBox(host_, &memory_, static_cast<MessageBoxKind>(c.kind), "text"), 1);
    EXPECT_EQ(host_.opened.back().layout, c.layout);
    EXPECT_EQ(host_.opened.back().texts["title"], c.title);
    EXPECT_EQ(host_.opened.back().texts["okbtn"], "OK");  // its section was applied
  }
  for (const char* button : {"cancelbtn", "closebtn"}) {
    host_.modal_answers = {button};
    EXPECT_EQ(ShowMessageBox(host_, &memory_, MessageBoxKind::kQuestion, "q"), 2);
  }
}

// A scan that could not start says why: the right to read, an empty or tiny image, or no known
// file system, where the deep scan is offered and runs when accepted.
TEST_F(MainWndTest, AScanThatCannotStartSaysWhyAndOffersTheDeepScan) {
  // These sizes pair with the codes below: locked is 1 MiB but code 13, gone is 0 bytes with code
  // 5, empty is 0 bytes with no error, and tiny is 1000 bytes.
  media_.files = {{"/img/locked.img", 1 << 20}, {"/img/empty.img", 0}, {"/img/tiny.img", 1000},
                  {"/img/other.img", 1 << 20},  {"/img/gone.img", 0},  {"/dev/disk1p1", 2 << 20}};
  media_.unreadable = {{"/img/locked.img", 13}, {"/img/gone.img", 5}, {"/dev/disk1p1", 13}};
  Open();
  for (const char* image :
       {"/img/locked.img", "/img/gone.img", "/img/empty.img", "/img/tiny.img", "/img/other.img"}) {
    window_.LoadImage(image);
  }
  // Selects the row of the image (or with an empty path the card's first partition).
  auto select = [&](const std::string& image) {
    // Tries every row and stops at the first whose selection is exactly one matching source. Group
    // rows yield several sources and are skipped.
    MemoryControl& list = C("DiskList");
    for (int row = 0; row < list.RowCount(); ++row) {
      list.SelectRow(row);
      std::vector<SourceDescriptor*> chosen = window_.SelectedSources();
      if (chosen.size() != 1) continue;
      if (image.empty() ? !chosen[0]->is_image && chosen[0]->partition.partition_number == 1
                        : chosen[0]->image_path == image) {
        return true;
      }
    }
    return false;
  };
  // An unreadable image says so instead of a size of nothing.
  ASSERT_TRUE(select("/img/locked.img"));
  // A read error is shown through MSG0512 with its system text instead of a size.
  EXPECT_EQ(C("Label2").Text(), "enMSG0210 unreadable (Permission denied)");

  struct Case {
    const char* image;  // empty: the card's first partition
    std::string message;
  } cases[] = {
      {"/img/locked.img", "enMSG0507"},
      {"/img/gone.img", "/img/gone.img: Input/output error"},
      {"/img/empty.img", "empty /img/empty.img"},
      {"/img/tiny.img", "small /img/tiny.img 1000 Bytes"},
      {"", "enMSG0506"},
  };
  // Every case fails with code 3. The box then depends on the medium: permission on an image,
  // another read error with the path, an empty image, an image too small with its byte count, or
  // an unreadable card partition.
  workflow_.scan_code = 3;
  memory_.Click("BtnDeletedRecovery");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    ASSERT_TRUE(select(c.image));
    host_.opened.clear();
    memory_.Click("BtnScan");
    ASSERT_FALSE(host_.opened.empty());
    EXPECT_EQ(host_.opened.back().layout, "MessageBox_Error");
    EXPECT_EQ(LastBoxText(), c.message);
  }

  // Readable, but no file system the fast scan knows: the deep scan is offered and run.
  std::size_t scans = workflow_.scans.size();
  // During the fast scan the count is scans + 1, so it returns 3. During the deep scan that
  // follows, the count is scans + 2, so it returns 1.
  workflow_.during_scan = [&] { workflow_.scan_code = workflow_.scans.size() > scans + 1 ? 1 : 3; };
  ASSERT_TRUE(select("/img/other.img"));
  host_.modal_answers = {"okbtn"};
  memory_.Click("BtnScan");
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Question");
  // The question names the image by file name, not by full path.
  EXPECT_EQ(LastBoxText(), "no fs on other.img");
  ASSERT_EQ(workflow_.scans.size(), scans + 2);
  EXPECT_FALSE(workflow_.deep[scans]);
  EXPECT_TRUE(workflow_.deep[scans + 1]);
  EXPECT_TRUE(window_.DeepScan());
}

// Closing the main window while a scan runs asks the scan's stop question: "keep scanning"
// keeps everything open, "stop" closes the window once the scan has ended, without the search
// the scan would have led to.
TEST_F(MainWndTest, ClosingDuringAScanAsksAndClosesOnceTheScanStopped) {
  media_.files = {{"/img/card.img", 1 << 20}};
  Open();
  // With no scan busy, closing is allowed at once.
  EXPECT_TRUE(window_.OnCloseRequest());  // nothing runs: closes at once
  window_.LoadImage("/img/card.img");
  memory_.Click("BtnDeletedRecovery");
  // The last row is the loaded image.
  C("DiskList").SelectRow(C("DiskList").RowCount() - 1);
  bool closed_during_scan = true;
  workflow_.during_scan = [&] {
    workflow_.busy = true;
    EXPECT_FALSE(window_.OnCloseRequest());  // "keep scanning"
    workflow_.stop_answer = true;
    // Even after a stop answer the request returns false; the window closes only when the scan
    // ends.
    EXPECT_FALSE(window_.OnCloseRequest());  // "stop": the window waits for the scan's end
    closed_during_scan = memory_.Closed();
    workflow_.busy = false;
    // Delivered inside RunScan, so the window ends the scan and closes before BtnScan's click
    // returns.
    window_.OnMessage(kMsgScanDone, 0);  // what the stopped scan posts
  };
  workflow_.scan_code = 1;
  memory_.Click("BtnScan");
  EXPECT_EQ(workflow_.stop_questions, 2);
  EXPECT_FALSE(closed_during_scan);
  EXPECT_TRUE(memory_.Closed());
  // A stopped scan must not go on to the search.
  EXPECT_EQ(workflow_.searches, 0);
  EXPECT_TRUE(window_.OnCloseRequest());
}

// The results page says what the scan set aside or could not do, and nothing when all went well.
TEST_F(MainWndTest, TheResultsPageShowsTheScansNotes) {
  media_.files = {{"/img/card.img", 1 << 20}};
  Open();
  EXPECT_FALSE(C("ScanNotes").IsVisible());
  window_.LoadImage("/img/card.img");
  memory_.Click("BtnDeepRecovery");
  C("DiskList").SelectRow(C("DiskList").RowCount() - 1);
  workflow_.scan_code = 1;
  // Each note becomes a bullet line under the MSG1241 heading on the results page.
  workflow_.notes = {"card.img: The FAT is damaged", "card.img: A stage failed"};
  memory_.Click("BtnScan");
  // The search-done message is what moves the window to the results page.
  window_.OnMessage(kMsgSearchDone, 0);
  EXPECT_EQ(window_.Page(), 3);
  EXPECT_TRUE(C("ScanNotes").IsVisible());
  EXPECT_EQ(C("ScanNotes").Text(),
            "enMSG1241\n\u2022 card.img: The FAT is damaged\n\u2022 card.img: A stage failed");

  workflow_.notes.clear();
  // A later scan with no notes hides the area again instead of keeping the old text.
  memory_.Click("BtnScan");
  window_.OnMessage(kMsgSearchDone, 0);
  EXPECT_FALSE(C("ScanNotes").IsVisible());
}

}  // namespace
}  // namespace keldrin::ui
