// The preview through the in-memory window layer: which kind a file is shown as, the raw
// characters, the preparation window with its cancel, players, the preview window, and the
// document and archive text.
#include "ui/preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/document_text.h"
#include "app/language_table.h"
#include "app/startup.h"
#include "core/extraction.h"
#include "tests/support/data_home_test.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/program_texts.h"
#include "tests/support/text_files.h"
#include "ui/memory_window.h"
#include "ui/results_browser.h"

namespace keldrin::ui {
namespace {

using keldrin::testing::HaveTools;
using keldrin::testing::ReadText;
using keldrin::testing::RunIn;

// Sets only the name, size and folder flag; value-initialisation leaves every other field zero.
ScanRecord Rec(const std::string& name, uint64_t size, bool folder = false) {
  ScanRecord r{};
  r.SetName(name);
  r.size = size;
  r.is_folder = folder ? 1 : 0;
  return r;
}

// Hands out the data it was given: into the preview file the real engines would choose for the
// name, or into the caller's buffer for names previewed in memory.
class PreviewEngine : public IFileRecoveryParse {
 public:
  // Must end with a separator, because preview file names are appended to it directly.
  std::string folder;  // where preview files go
  std::string data;
  // The loop runs only for records over 4 bytes, so small files still finish while this is set.
  bool endless = false;  // reports progress until told to stop (all but small files)
  std::atomic<int> reads{0};
  // Set only when the endless loop ends because a progress report returned nonzero.
  std::atomic<bool> stopped{false};  // a progress report told it to stop
  // A name listed here makes ReadForPreview return kStatusReadFailed before it reports any
  // progress.
  std::set<std::string> unreadable;  // names whose data cannot be read

  // Counts the call, then fails for listed names and writes an empty file for empty records. Next
  // it reports 50 percent, and a nonzero answer cancels. It loops while endless. Then it either
  // copies data into the caller's buffer, when PreviewFileName gives no name, or writes data to
  // folder plus that name and reports 100 percent.
  int32_t ReadForPreview(const ScanRecord* record, std::string& temp, uint8_t* buffer,
                         uint64_t* size, PercentCallback percent, void* user) override {
    // Counted before any check, so comparing reads before and after a Show proves whether the
    // engine was asked at all.
    ++reads;
    if (unreadable.count(std::string(record->Name())) != 0) return kStatusReadFailed;
    if (record->size == 0) {  // as the engines do: an empty copy, no progress
      temp = folder + PreviewFileName(*record);
      std::ofstream{temp};
      return 0;
    }
    // This first report lets a cancel from the preparation window take effect before any data is
    // produced.
    if (percent(user, 50, 0) != 0) return CancelCode;
    while (endless && record->size > 4) {
      if (int32_t r = percent(user, 60, 0); r != 0) {
        stopped = true;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string name = PreviewFileName(*record);
    // An empty name marks a kind previewed in memory. *size is capped at its incoming value and at
    // the data length, so the copy never runs past either one.
    if (name.empty()) {
      *size = std::min<uint64_t>(*size, data.size());
      std::copy_n(data.begin(), *size, buffer);
      return 0;
    }
    temp = folder + name;
    std::ofstream(temp, std::ios::binary) << data;
    *size = 0;
    // The answer to the final report is returned, so a cancel at 100 percent still ends the read.
    return percent(user, 100, 0);
  }

  // The remaining engine calls do nothing and return 0, so only the preview path has any effect.
  // SearchByType alone returns 1.
  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(int32_t, uint64_t, uint64_t, uint16_t) override { return 0; }
  int32_t SetCallbacks(ScanProgressCallback, CopyProgressCallback, void*, int32_t) override {
    return 0;
  }
  int32_t Scan(const char*) override { return 0; }
  int32_t ListChildren(const ScanRecord*, uint32_t, std::vector<ScanRecord>&) override { return 0; }
  int32_t CountFiles(const ScanRecord*, uint32_t, uint32_t*) override { return 0; }
  uint64_t GetRecordCount() override { return 0; }
  int32_t GetFullPath(const ScanRecord*, std::string&) override { return 0; }
  int32_t Recover(const ScanRecord*, const std::string&, int32_t) override { return 0; }
  int32_t NextUnallocatedRun(uint64_t*, uint64_t*) override { return 0; }
  int32_t SetSearchCallback(PercentCallback, void*) override { return 0; }
  int32_t SearchByType(const std::string&, std::vector<ScanRecord>&) override { return 1; }
  int32_t BuildAllocationMap() override { return 0; }
};

// What the toolkit was asked to show.
class FakeViewers : public PreviewViewers {
 public:
  // Drives both RenderPdfPage and LoadPicture, standing for a file the toolkit can or cannot
  // decode.
  bool decodes = true;
  std::vector<std::string> loaded, shown;
  // The output is filled even when failure is reported.
  bool RenderPdfPage(const std::string&, std::string& picture) override {
    picture = "png";
    return decodes;
  }
  bool LoadPicture(const std::string& path) override {
    loaded.push_back(path);
    return decodes;
  }
  // Records "box:caption" so a test can check which control got the picture and which caption it
  // had.
  void ShowPicture(IWindow&, const std::string& box, const std::string& caption) override {
    shown.push_back(box + ":" + caption);
  }
};

class FakePlayer : public MediaPlayer {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> titles;
  bool playing = false;
  std::function<void()> failed;
  // Logs the mode and path, and stores the title separately. on_failed is kept so a test can fire
  // the player's failure later.
  void Play(const std::string& path, const std::string& title, bool audio,
            std::function<void()> on_failed) override {
    calls.push_back((audio ? "audio " : "video ") + path);
    titles.push_back(title);
    playing = true;
    failed = std::move(on_failed);
  }
  // Logs "stop" only when something was playing, so the call list shows only stops that ended
  // playback.
  bool Stop() override {
    bool was = playing;
    if (was) calls.push_back("stop");
    playing = false;
    return was;
  }
};

// Keeps every message posted to the window it handles, such as kMsgPlayerFailed.
class Recorder : public IWindowHandler {
 public:
  void OnEvent(const Event&) override {}
  void OnMessage(int message, int64_t) override { messages.push_back(message); }
  std::vector<int> messages;
};

class PreviewTest : public keldrin::testing::DataHomeTest {
 protected:
  // source_.engine takes ownership of the new engine; engine_ is a borrowed pointer for
  // configuring it. Viewers and player are set before any Show uses them.
  void SetUp() override {
    DataHomeTest::SetUp();
    engine_ = new PreviewEngine;
    engine_->folder = dir_ + "/";
    source_.engine.reset(engine_);
    session_.SetViewers(&viewers_);
    session_.SetPlayer(&player_);
  }
  // Finish runs before the base class tears down the data home. It ends playback and copies and
  // removes the session's temp files, as the picture test checks.
  void TearDown() override {
    session_.Finish();
    DataHomeTest::TearDown();
  }

  // Returns the record's index in the results list, which is what Show and the preview window
  // take.
  uint32_t Add(const ScanRecord& record) {
    results_.Records().push_back(record);
    return static_cast<uint32_t>(results_.Records().size() - 1);
  }
  // Ties the results to source_, through which the session reaches engine_. Tests call it after
  // adding their records.
  void Mark() { results_.MarkSource(&source_); }
  std::string Box() { return window_.Get("PreviewEdit").Text(); }

  MemoryHost host_;
  ResultsBrowser results_;
  SourceDescriptor source_;
  PreviewEngine* engine_ = nullptr;
  FakeViewers viewers_;
  FakePlayer player_;
  // Built from host_ and results_, so it must be declared after them: members are initialised in
  // declaration order.
  PreviewSession session_{host_, results_};
  Recorder recorder_;
  // recorder_ is the window's handler, so it is declared before the window.
  MemoryWindow window_{"skin", &recorder_};
};

// Case does not matter (AVI, DOCX). A double extension such as tar.gz still counts as an archive.
// vcf maps to the Excel converter and rtf to the Word one. Pictures and names without an extension
// set no flag.
TEST(PreviewKindTest, FlagsAndConverterFollowTheExtension) {
  using C = PreviewConverter;
  struct Case {
    const char* name;
    bool media, audio, document, pdf;
    C converter;
  } cases[] = {
      {"clip.mp3", true, true, false, false, C::kNone},
      {"movie.AVI", true, false, false, false, C::kNone},
      {"report.pdf", false, false, true, true, C::kPdf},
      {"Letter.DOCX", false, false, true, false, C::kWord},
      {"notes.rtf", false, false, true, false, C::kWord},
      {"talk.pps", false, false, true, false, C::kPpt},
      {"sheet.xlsx", false, false, true, false, C::kExcel},
      {"card.vcf", false, false, true, false, C::kExcel},
      {"bundle.zip", false, false, true, false, C::kZip},
      {"backup.tar.gz", false, false, true, false, C::kZip},
      {"photo.jpg", false, false, false, false, C::kNone},
      {"README", false, false, false, false, C::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewFlags f = PreviewFlagsOf(c.name);
    EXPECT_EQ(f.media, c.media);
    EXPECT_EQ(f.audio, c.audio);
    EXPECT_EQ(f.document, c.document);
    EXPECT_EQ(f.pdf, c.pdf);
    EXPECT_EQ(f.converter, c.converter);
  }
}

// Zero bytes shown in memory become dots, and each 1024 characters end a line with CRLF. So 3000
// bytes give 1024 + 1024 + 952, and the last line is terminated too. Nothing is left in a temp
// file.
TEST_F(PreviewTest, ZeroFilledDataInMemoryShowsDotsInLinesOf1024) {
  engine_->data.assign(3000, '\0');
  uint32_t i = Add(Rec("blob.bin", 3000));
  Mark();
  ASSERT_TRUE(session_.Show(window_, i));
  std::string expected = std::string(1024, '.') + "\r\n" + std::string(1024, '.') + "\r\n" +
                         std::string(952, '.') + "\r\n";
  EXPECT_EQ(Box(), expected);
  EXPECT_TRUE(session_.TempFile().empty());
  // The preparation window showed the file's name.
  ASSERT_FALSE(host_.opened.empty());
  EXPECT_EQ(host_.opened.back().layout, "PreviewProcessWnd");
}

// Pictures are copied to tmp plus their extension before loading. When decoding fails the box
// names the type in capitals. A folder never reaches the engine and shows MSG0904 instead. Finish
// removes the earlier copy.
TEST_F(PreviewTest, PicturesShowOrSayTheyCannotAndOldFilesGo) {
  keldrin::testing::UseProgramTexts(dir_ + "/program/");
  engine_->data = "not a picture at all";
  uint32_t bad = Add(Rec("broken.jpg", 20));
  uint32_t good = Add(Rec("fine.png", 20));
  uint32_t folder = Add(Rec("DCIM", 0, true));
  Mark();

  // A picture that did not decode says so with its type.
  viewers_.decodes = false;
  ASSERT_TRUE(session_.Show(window_, bad));
  EXPECT_EQ(Box(),
            "No preview for this JPG file: it is damaged or of a kind that cannot be shown.");
  std::string first = session_.TempFile();
  EXPECT_EQ(first, dir_ + "/tmp.jpg");
  EXPECT_EQ(viewers_.loaded, std::vector<std::string>{first});

  viewers_.decodes = true;
  window_.Get("PreviewEdit").SetText("old");
  ASSERT_TRUE(session_.Show(window_, good));
  EXPECT_EQ(viewers_.shown, std::vector<std::string>{"PreviewEdit:" + LanguageTable::Get().Lookup(
                                                                          "Messages", "MSG0905")});

  // A folder is not prepared; its message stands in the box.
  int reads = engine_->reads;
  // The unchanged read count proves no preparation took place for the folder.
  ASSERT_TRUE(session_.Show(window_, folder));
  EXPECT_EQ(engine_->reads, reads);
  EXPECT_EQ(Box(), LanguageTable::Get().Lookup("Messages", "MSG0904"));
  session_.Finish();
  EXPECT_FALSE(std::filesystem::exists(first));
}

// The copy keeps the record's name while the rendered page goes to tmp.jpg, readable and writable
// by the owner only. When rendering fails, the page file is removed and the raw characters show.
TEST_F(PreviewTest, PdfPageIsLeftBesideTheCopyOrTheRawViewShows) {
  engine_->data = std::string("%PDF-1.4\0broken", 15);
  uint32_t i = Add(Rec("report.pdf", 15));
  Mark();
  ASSERT_TRUE(session_.Show(window_, i));
  EXPECT_EQ(session_.TempFile(), dir_ + "/report.pdf");
  EXPECT_EQ(session_.PageFile(), dir_ + "/tmp.jpg");
  EXPECT_EQ(viewers_.loaded, std::vector<std::string>{dir_ + "/tmp.jpg"});
  EXPECT_EQ(
      std::filesystem::status(session_.PageFile()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  viewers_.decodes = false;  // Poppler could not read it
  ASSERT_TRUE(session_.Show(window_, i));
  // The embedded NUL byte shows as a dot, like other non-printable bytes.
  EXPECT_EQ(Box(), "%PDF-1.4.broken\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tmp.jpg"));
}

// A .rar file whose data does not open as an archive shows its raw characters instead of a
// listing.
TEST_F(PreviewTest, ArchiveThatIsNotOneFallsBackToRawCharacters) {
  engine_->data = "Rar!garbage";
  uint32_t i = Add(Rec("old.rar", 11));
  Mark();
  ASSERT_TRUE(session_.Show(window_, i));
  EXPECT_EQ(Box(), "Rar!garbage\r\n");
}

TEST_F(PreviewTest, CancelDuringPreparationShowsNothing) {
  // Only the preparation window is wrapped; every other layout, including the question, goes
  // through MemoryHost unchanged.
  struct CancellingHost : MemoryHost {
    // Clicks the window's cancel button as soon as it is up; the question is answered yes.
    int RunModal(const std::string& layout, IWindow* owner, int w, int h, IWindowHandler& handler,
                 const std::function<void(IWindow&)>& attach) override {
      if (layout != "PreviewProcessWnd") {
        return MemoryHost::RunModal(layout, owner, w, h, handler, attach);
      }
      struct ClickAfterInit : IWindowHandler {
        IWindowHandler* inner;
        void OnEvent(const Event& e) override {
          inner->OnEvent(e);
          if (e.type == "windowinit") inner->OnEvent({"click", "CancelBtn", -1, 0});
        }
        void OnMessage(int m, int64_t v) override { inner->OnMessage(m, v); }
      } proxy;
      proxy.inner = &handler;
      return MemoryHost::RunModal(layout, owner, w, h, proxy, attach);
    }
  } host;
  // A separate session on the cancelling host, so the fixture's session_ and host_ are not
  // involved.
  PreviewSession session(host, results_);
  // With endless set, the engine keeps reporting progress until the cancel makes a report return
  // nonzero.
  engine_->endless = true;
  engine_->data = "abcde";
  uint32_t i = Add(Rec("notes.txt", 5));
  Mark();
  window_.Get("PreviewEdit").SetText("earlier preview");
  // Show returns false and clears the box, so no text from an earlier preview is left showing.
  EXPECT_FALSE(session.Show(window_, i));
  EXPECT_EQ(Box(), "");
  ASSERT_GE(host.opened.size(), 2u);
  EXPECT_EQ(host.opened[0].layout, "MessageBox_Question");  // asked while the window was up
}

// Both the audio copy and the video copy go to tmp.avi. Showing the film stops the audio player
// before video starts. Firing the stored failure callback posts kMsgPlayerFailed, which reaches
// the recorder only when posted messages are delivered.
TEST_F(PreviewTest, VideoAfterAudioEndsTheAudioPlayerFirstAndFailureIsPosted) {
  engine_->data = "RIFF";
  uint32_t song = Add(Rec("song.mp3", 4));
  uint32_t film = Add(Rec("film.mp4", 4));
  Mark();
  ASSERT_TRUE(session_.Show(window_, song));
  ASSERT_TRUE(session_.Show(window_, film));
  std::string avi = dir_ + "/tmp.avi";
  EXPECT_EQ(player_.calls, (std::vector<std::string>{"audio " + avi, "stop", "video " + avi}));
  // The player's window is named after the file, not after the copy it plays.
  EXPECT_EQ(player_.titles, (std::vector<std::string>{"song.mp3", "film.mp4"}));
  player_.failed();
  window_.DeliverPosted();
  EXPECT_EQ(recorder_.messages, std::vector<int>{kMsgPlayerFailed});
}

TEST_F(PreviewTest, BigVideoPlaysWhileItsCopyGoesOnUntilTheNextPreview) {
  engine_->data = "RIFF";
  engine_->endless = true;  // the copy is still running when playback starts
  uint32_t film = Add(Rec("film.mkv", 4ull << 30));
  uint32_t note = Add(Rec("note.txt", 4));
  Mark();
  ASSERT_TRUE(session_.Show(window_, film));
  EXPECT_EQ(player_.calls, std::vector<std::string>{"video appending://" + dir_ + "/tmp.avi"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(engine_->stopped);             // still copying behind the player
  ASSERT_TRUE(session_.Show(window_, note));  // ends player and copy before it reads again
  EXPECT_TRUE(engine_->stopped);
  EXPECT_EQ(player_.calls.back(), "stop");
}

// The window gets record indices in order and starts at position 1. Next and Prev stop at the ends
// and disable their buttons there. Recovery passes the shown record's index, not its position.
TEST_F(PreviewTest, PreviewWindowStepsAndRecoversTheShownRecord) {
  engine_->data = "text";
  std::vector<uint32_t> order = {Add(Rec("a.txt", 4)), Add(Rec("b.txt", 4)), Add(Rec("c.txt", 4))};
  Mark();
  std::vector<uint32_t> recovered;
  session_.SetRecover([&](IWindow&, uint32_t index) { recovered.push_back(index); });
  // order holds indices into the results list; 1 is a position in order, so b.txt is shown first.
  CPreviewWnd wnd(session_, order, 1);
  MemoryWindow window("PreviewWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  EXPECT_EQ(window.Get("FileName").Text(), "b.txt");
  EXPECT_EQ(window.Get("PreviewEdit").Text(), "text\r\n");
  window.Click("NextBtn");
  EXPECT_EQ(wnd.Position(), 2u);
  EXPECT_FALSE(window.Get("NextBtn").IsEnabled());
  window.Click("NextBtn");  // nothing after the last
  EXPECT_EQ(wnd.Position(), 2u);
  window.Click("PrevBtn");
  window.Click("PrevBtn");
  EXPECT_EQ(wnd.Position(), 0u);
  EXPECT_FALSE(window.Get("PrevBtn").IsEnabled());
  window.Click("RecoveryBtn");
  EXPECT_EQ(recovered, std::vector<uint32_t>{order[0]});
  window.Click("CancelBtn");
  EXPECT_TRUE(window.Closed());
}

// The preview window's raw view: the first bytes in hex on request, kept while stepping, and
// the preview again when it is switched off; data that cannot be read say so with their type.
TEST_F(PreviewTest, PreviewWindowShowsTheRawViewOnRequest) {
  // The raw view shows the first bytes as hex and survives stepping to another file. Switching it
  // off brings the preview back. Unreadable records give the no-preview message, with the type
  // when the name has one.
  keldrin::testing::UseProgramTexts(dir_ + "/program/");
  engine_->data = "Hello, world!\x01\xff text";
  engine_->unreadable = {"broken.mp3", "noext"};
  std::vector<uint32_t> order = {Add(Rec("a.txt", 22)), Add(Rec("b.txt", 22)),
                                 Add(Rec("broken.mp3", 22)), Add(Rec("noext", 22))};
  Mark();
  CPreviewWnd wnd(session_, order, 0);
  MemoryWindow window("PreviewWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  EXPECT_TRUE(window.Get("FitBtn").IsChecked());
  const std::string text = window.Get("PreviewEdit").Text();
  window.Get("RawBtn").SetChecked(true);
  window.Send({"selectchanged", "RawBtn", -1, 0});
  // Each row has an 8-digit hex offset, then 16 bytes in two groups of eight, then the printable
  // characters between bars with other bytes as dots. A short last row is padded so its bar lines
  // up.
  const std::string hex =
      "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 01 ff 20  |Hello, world!.. |\n"
      "00000010  74 65 78 74                                       |text|\n";
  EXPECT_EQ(window.Get("PreviewEdit").Text(), hex);
  window.Click("NextBtn");
  EXPECT_EQ(window.Get("PreviewEdit").Text(), hex);
  window.Get("RawBtn").SetChecked(false);
  window.Send({"selectchanged", "RawBtn", -1, 0});
  EXPECT_EQ(window.Get("PreviewEdit").Text(), text);
  window.Click("NextBtn");
  EXPECT_EQ(window.Get("PreviewEdit").Text(),
            "No preview for this MP3 file: it is damaged or of a kind that cannot be shown.");
  window.Click("NextBtn");  // no type to name
  EXPECT_EQ(window.Get("PreviewEdit").Text(),
            "No preview for this file: it is damaged or of a kind that cannot be shown.");
}

// Selecting a row previews it in the page's box. A double-click opens the preview window, which
// prepares the row again before it shows, so preparation windows appear twice. The queued
// CancelBtn answer closes that window.
TEST_F(PreviewTest, RowsOfTheResultsPagePreviewInTheBoxOrInTheWindow) {
  keldrin::testing::UseProgramTexts(dir_ + "/program/");
  engine_->data = "words";
  Add(Rec("a.txt", 5));
  Add(Rec("b.txt", 5));
  Mark();
  results_.SetPreview(&session_);
  results_.SetChosen({}, true);
  results_.Rebuild(window_);
  window_.SelectRow("FileList", 1);
  results_.OnEvent(window_, {"itemselect", "FileList", 1, 0});
  EXPECT_EQ(Box(), "words\r\n");
  host_.modal_answers.push_back("CancelBtn");
  results_.OnEvent(window_, {"list_item_dbclick", "FileList", 1, 0});
  std::vector<std::string> layouts;
  for (const OpenedWindow& w : host_.opened) layouts.push_back(w.layout);
  // The preview window opened on the double-clicked row and prepared it before it showed.
  EXPECT_EQ(layouts,
            (std::vector<std::string>{"PreviewProcessWnd", "PreviewProcessWnd", "PreviewWnd"}));
  // The window names the file and says where its name came from.
  EXPECT_EQ(host_.opened.back().texts["FileName"], "b.txt (name from file record)");
  // results_ holds a pointer to session_, which is destroyed first as a later member, so the
  // pointer is cleared.
  results_.SetPreview(nullptr);
}

// The shell script writes its arguments to the file named by $0 and prints a progress line. It
// then execs sleep, so the pid stays the same while playing. The pid is registered in
// ViewerProcesses while playing and is gone after Stop.
TEST(ChildPlayerTest, KeepsThePidWhilePlayingAndReportsAPlayerThatNeverStarts) {
  if (!HaveTools({"sh", "sleep"})) GTEST_SKIP();
  // Stands in for the player: notes its arguments, prints a percentage, then plays on.
  keldrin::testing::TempDir dir;
  const std::string args = dir.path().string() + "/args";
  ChildPlayer playing(
      {"sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"; echo 'A: 00:00:01 (3%)'; exec sleep 30", args});
  std::atomic<bool> failed{false};
  playing.Play("/nonexistent.avi", "holiday clip.mp4", false, [&] { failed = true; });
  int64_t pid = playing.Pid();
  ASSERT_NE(pid, 0);
  auto pids = ViewerProcesses::Get().Pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(playing.Stop());
  pids = ViewerProcesses::Get().Pids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), pid), pids.end());
  EXPECT_FALSE(failed);
  EXPECT_FALSE(playing.Stop());  // nothing left to end
  EXPECT_NE(ReadText(args).find("--force-media-title=holiday clip.mp4\n"), std::string::npos)
      << ReadText(args);

  // This player exits on its own, so the failure callback fires from the background. It is polled
  // for up to 2 seconds, 400 times 5 ms.
  ChildPlayer broken({"sh", "-c", "echo cannot open; exit 2", "player"});
  broken.Play("/nonexistent.avi", "", true, [&] { failed = true; });
  for (int i = 0; i < 400 && !failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(failed);

  // A program that cannot be started is reported at once, so failed is already true when Play
  // returns.
  ChildPlayer missing({"/nonexistent/player"});
  failed = false;
  missing.Play("x.avi", "", true, [&] { failed = true; });
  EXPECT_TRUE(failed);
}

// Paragraph ends become newlines and w:tab a tab. Named and numeric references are decoded, 233 to
// é as UTF-8 and x21 to "!". An unknown entity stays literal, and text after an unclosed "<" is
// dropped.
TEST(DocumentTextTest, XmlTextKeepsParagraphsAndDecodesReferences) {
  EXPECT_EQ(XmlText("<w:p><w:r><w:t>Fish &amp; chips</w:t></w:r></w:p><w:p><w:t>caf&#233;"
                    "&#x21;</w:t><w:tab/><w:t>&lt;b&gt;</w:t></w:p>"),
            "Fish & chips\ncaf\xc3\xa9!\t<b>\n");
  EXPECT_EQ(XmlText("a &bogus b < unterminated"), "a &bogus b ");
}

// stdout and stderr are joined into the text. A nonzero exit and blank-only output both give 87,
// and a missing program gives ENOENT. The time limit gives ETIMEDOUT even once output is closed. A
// stop callback returning true on its fourth call gives ECANCELED.
TEST(DocumentTextTest, ExtractorsAreBoundedInTimeAndCanBeStopped) {
  if (!HaveTools({"sh", "sleep"})) GTEST_SKIP();
  std::string text;
  ASSERT_EQ(
      ExtractorText({"sh", "-c", "printf 'some words'; printf ' on stderr' >&2"}, text, nullptr),
      0);
  EXPECT_EQ(text, "some words on stderr");
  EXPECT_EQ(ExtractorText({"sh", "-c", "printf text; exit 3"}, text, nullptr), 87);
  EXPECT_EQ(ExtractorText({"sh", "-c", "printf '  \n'"}, text, nullptr), 87);  // blanks only
  EXPECT_EQ(ExtractorText({"/nonexistent/catdoc"}, text, nullptr), ENOENT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExtractorText({"sleep", "30"}, text, nullptr, 200), ETIMEDOUT);
  // A program that closes its output and lingers is waited for no longer either.
  EXPECT_EQ(ExtractorText({"sh", "-c", "exec >&- 2>&-; sleep 30"}, text, nullptr, 200), ETIMEDOUT);
  std::atomic<int> asked{0};
  EXPECT_EQ(ExtractorText({"sleep", "30"}, text, [&] { return ++asked > 3; }), ECANCELED);
  // The three 30-second sleeps end well inside five seconds, which shows they were cut short and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// OpenXmlText gives the shared strings first, then the slides in numeric order, 9 before 10.
// ArchiveListing prints a separator line, the entry names and a count. It fails for a missing or
// plain file, and it accepts a single gzip file and a tgz.
TEST(DocumentTextTest, ZipListingAndOfficeXmlFromRealContainers) {
  if (!HaveTools({"python3"})) GTEST_SKIP() << "python3 missing";
  std::string dir = keldrin::testing::FreshFolder("document_text");
  ASSERT_EQ(RunIn(dir,
                  "python3 -c \"import zipfile\n"
                  "z = zipfile.ZipFile('s.xlsx', 'w')\n"
                  "z.writestr('xl/sharedStrings.xml', '<sst><si><t>Apples</t></si>"
                  "<si><t>Pears</t></si></sst>')\n"
                  "z.writestr('ppt/slides/slide10.xml', '<p:sld><a:p><a:t>ten</a:t></a:p>"
                  "</p:sld>')\n"
                  "z.writestr('ppt/slides/slide9.xml', '<a:p><a:t>nine</a:t></a:p>')\n"
                  "z.close()\""),
            0);
  std::string text;
  ASSERT_EQ(OpenXmlText(dir + "/s.xlsx", text), 0);
  EXPECT_EQ(text, "Apples\nPears\nnine\nten\n");
  ASSERT_EQ(ArchiveListing(dir + "/s.xlsx", text), 0);
  EXPECT_NE(text.find("-------------------"), std::string::npos);
  EXPECT_NE(text.find("ppt/slides/slide9.xml"), std::string::npos);
  EXPECT_NE(text.find("3 entries"), std::string::npos);
  EXPECT_NE(ArchiveListing(dir + "/missing.zip", text), 0);
  ASSERT_EQ(RunIn(dir, "printf 'plain words' > p.txt && gzip -k p.txt && tar czf t.tgz p.txt"), 0);
  EXPECT_NE(ArchiveListing(dir + "/p.txt", text), 0);     // not an archive
  ASSERT_EQ(ArchiveListing(dir + "/p.txt.gz", text), 0);  // one compressed file
  ASSERT_EQ(ArchiveListing(dir + "/t.tgz", text), 0);
  EXPECT_NE(text.find("p.txt"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keldrin::ui
