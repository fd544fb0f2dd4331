// The scan, search and recovery windows and the results page, driven through the in-memory
// window layer with engines of the test's own.
#include "ui/process_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/display_format.h"
#include "app/language_table.h"
#include "app/recover_names.h"
#include "app/program_scan_context.h"
#include "base/status.h"
#include "core/scan_history_index.h"
#include "core/unread_areas.h"
#include "deep/professional_recovery.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/program_texts.h"
#include "tests/support/text_files.h"
#include "ui/memory_window.h"
#include "ui/preview.h"
#include "ui/results_browser.h"
#include "ui/window_texts.h"
#include "ui/workflow.h"

namespace keldrin::ui {
namespace {

using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Builds a bare record with only a name, a size and the content-check flag set. Passing false for
// content_ok stores 0 in content_check_passed, which the results page shows as a damaged file: in
// RowsShowSizeTimesTypeAndIcon the record built with false gets the image_error icon.
ScanRecord Rec(const std::string& name, uint64_t size, bool content_ok = true) {
  ScanRecord r{};
  r.SetName(name);
  r.size = size;
  r.content_check_passed = content_ok ? 1 : 0;
  return r;
}

// An engine that reports what the test scripts and copies records' names into files.
class FakeEngine : public IFileRecoveryParse {
 public:
  // Records that SearchByType appends to its output and whose number GetRecordCount reports.
  std::vector<ScanRecord> found;
  // Scan reports i = 0 .. reports-1. With the default 5, the last report has i = 4: 80 percent,
  // 3600 - 4 = 3596 seconds left (59 Min 56 Sec), 40 of 100 sectors and 4 files.
  int reports = 5;  // progress reports of one scan
  bool report_sectors = true;
  // Scales both sector counts of each report. At i = 4 with a unit of 123456, the window gets 40 *
  // 123456 = 4,938,240 of 100 * 123456 = 12,345,600.
  uint64_t sector_unit = 1;          // sectors per step of the reported counts
  // Atomic because the test thread sets it while the worker thread's Scan loop reads it.
  std::atomic<bool> endless{false};  // reports until stopped
  // Counted once per report, so the test thread can poll it to see how far the worker has come.
  std::atomic<int> calls{0};
  // For these names Recover writes nothing and hands error 13 to the copy callback, so the window
  // counts them as failed.
  std::set<std::string> failing;  // names whose copy fails with EACCES
  std::string expression;
  ScanProgressCallback scan_cb = nullptr;
  CopyProgressCallback copy_cb = nullptr;
  PercentCallback search_cb = nullptr;
  void* user = nullptr;

  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(int32_t, uint64_t, uint64_t, uint16_t) override { return 0; }
  int32_t SetCallbacks(ScanProgressCallback s, CopyProgressCallback c, void* u, int32_t) override {
    scan_cb = s;
    copy_cb = c;
    user = u;
    return 0;
  }
  // Only reached when every report was answered with 0. A non-zero answer from the window returns
  // earlier, through the check in the loop.
  int32_t scan_status = 0;  // what Scan returns when it was not stopped
  // Each report passes the percent as i * 20 of 100, the time left, the sectors done and total,
  // and i as the files found. The first report passes -1 as time, which the window shows as still
  // estimating.
  int32_t Scan(const char*) override {
    for (int i = 0; endless || i < reports; ++i) {
      ++calls;
      int32_t r = scan_cb(user, i * 20, 100, i == 0 ? -1 : 3600 - i,
                          report_sectors ? 10 * i * sector_unit : 0,
                          report_sectors ? 100 * sector_unit : 0, static_cast<uint64_t>(i), 0);
      // A non-zero callback result is how the window stops the scan, and the fake ends with that
      // code at once.
      if (r != 0) return r;
      // The pause in endless mode keeps reports slow enough for the test thread to click and
      // sample between them.
      if (endless) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return scan_status;
  }
  int32_t ListChildren(const ScanRecord*, uint32_t, std::vector<ScanRecord>&) override { return 0; }
  int32_t CountFiles(const ScanRecord*, uint32_t, uint32_t*) override { return 0; }
  uint64_t GetRecordCount() override { return found.size(); }
  int32_t GetFullPath(const ScanRecord*, std::string&) override { return 0; }
  // The destination file holds the record's name, so a test can read back which record landed
  // under which path. The copy callback's answer is returned as the result.
  int32_t Recover(const ScanRecord* record, const std::string& destination, int32_t) override {
    std::string name(record->Name());
    int32_t error = failing.count(name) ? 13 : 0;
    if (error == 0) WriteText(destination, name);
    return copy_cb(user, 100, 100, error, destination.c_str());
  }
  int32_t NextUnallocatedRun(uint64_t*, uint64_t*) override { return 0; }
  int32_t SetSearchCallback(PercentCallback p, void* u) override {
    search_cb = p;
    user = u;
    return 0;
  }
  // Keeps the pattern for the test to inspect, reports 50 percent once, and appends every scripted
  // record. Records are added to whatever the caller's vector already holds.
  int32_t SearchByType(const std::string& pattern, std::vector<ScanRecord>& out) override {
    expression = pattern;
    search_cb(user, 50, 0);
    out.insert(out.end(), found.begin(), found.end());
    return 1;
  }
  int32_t BuildAllocationMap() override { return 0; }
  // Data is the name, one NUL byte and one 0xE9 byte, cut down to the buffer size the caller
  // passes in *size. On return, *size holds the number of bytes copied.
  int32_t ReadForPreview(const ScanRecord* record, std::string&, uint8_t* buffer, uint64_t* size,
                         PercentCallback, void*) override {
    std::string data = std::string(record->Name()) + std::string(1, '\0') + "\xe9";
    *size = std::min<uint64_t>(*size, data.size());
    std::copy_n(data.begin(), *size, buffer);
    return 0;
  }
};

// Fixture for the process windows. It owns the sources and the next engine that the factory hands
// out.
class ProcessWindowsTest : public testing::ProgramWindowTest {
 protected:
  // Runs a process window to its end as the modal loop would.
  static void RunToEnd(ProcessWindow& wnd, MemoryWindow& window) {
    // Attach comes before windowinit, so the handler has its window when the start event arrives.
    wnd.Attach(window);
    window.Send({"windowinit", "", -1, 0});
    // Join waits for the worker thread. DeliverPosted then applies what the worker posted for the
    // GUI thread, such as the closing of the window and the final texts, which the expectations
    // read afterwards.
    wnd.Join();
    window.DeliverPosted();
  }

  // A source whose engine the factory hands out.
  SourceDescriptor* ImageSource(const std::string& name) {
    // sources_ owns each descriptor, so the raw pointers given to windows stay valid for the whole
    // test. image_number counts from 1 in the order of creation.
    auto source = std::make_unique<SourceDescriptor>();
    source->is_image = true;
    source->image_path = "/media/" + name;
    source->image_number = static_cast<int>(sources_.size()) + 1;
    sources_.push_back(std::move(source));
    return sources_.back().get();
  }
  EngineFactory Factory() {
    // Moves next_engine_ out, so only the first call after each refill gets an engine and any
    // later call gets nullptr. ScanWithoutEngine relies on this null result.
    return [this](const SourceDescriptor&, bool) -> std::unique_ptr<IFileRecoveryParse> {
      if (next_engine_ == nullptr) return nullptr;
      return std::move(next_engine_);
    };
  }

  MemoryHost host_;
  std::vector<std::unique_ptr<SourceDescriptor>> sources_;
  // Every test starts with one default fake ready for the factory. Tests replace it to script
  // another.
  std::unique_ptr<FakeEngine> next_engine_ = std::make_unique<FakeEngine>();
};

TEST_F(ProcessWindowsTest, ScanProgressShowsPercentTimeSectorsAndFiles) {
  // The raw pointer is taken before the factory moves ownership into the source.
  FakeEngine* engine = next_engine_.get();
  SourceDescriptor* source = ImageSource("card.img");
  CScanProcessWnd wnd(host_, {source}, false, Factory());
  MemoryWindow window("ScanProcessWnd", &wnd);
  RunToEnd(wnd, window);
  EXPECT_EQ(window.Get("stage").Text(), "Scanning image file card.img");
  // 80 percent comes from the last of the five reports, i = 4, since the loop never reports 100.
  EXPECT_EQ(window.Get("percent").Text(), "80%");
  EXPECT_EQ(window.Get("progress").Value(), 80);
  EXPECT_EQ(window.Get("time").Text(), "Time left: 59 Min 56 Sec");
  EXPECT_EQ(window.Get("sectors").Text(), "Sectors: 40 / 100");
  EXPECT_EQ(window.Get("totalfile").Text(), "Files found: 4");
  EXPECT_TRUE(window.Get("sectors").IsVisible());
  EXPECT_TRUE(window.Closed());
  EXPECT_EQ(window.CloseCode(), kEndFinished);
  // The engine the factory handed out ends up owned by the source.
  EXPECT_EQ(source->engine.get(), engine);

  // An engine without sector counts hides both lines; a first report has no estimate yet.
  next_engine_ = std::make_unique<FakeEngine>();
  // A single report has i = 0: time -1 and zero sector counts, which is the case this part checks.
  next_engine_->reports = 1;
  next_engine_->report_sectors = false;
  // The same source is reused, and the factory now yields the fresh quiet engine.
  CScanProcessWnd quiet(host_, {source}, false, Factory());
  MemoryWindow window2("ScanProcessWnd", &quiet);
  RunToEnd(quiet, window2);
  EXPECT_FALSE(window2.Get("sectors").IsVisible());
  EXPECT_FALSE(window2.Get("totalfile").IsVisible());
  EXPECT_EQ(window2.Get("time").Text(), "Time left: estimating...");
}

TEST_F(ProcessWindowsTest, SectorCountsAreGroupedByThreesInTheLanguage) {
  // The German table is copied next to the test's files before SetLanguage picks it.
  const std::string folder = FolderOf(dir_);
  WriteText(folder + "Languages/German.ini",
            ReadText(KELDRIN_SOURCE_DIR "/gui/Languages/German.ini"));
  struct Case {
    const char* language;
    uint64_t unit;
    const char* sectors;
  };
  // The last report is i = 4, so the expected numbers are 40 * unit and 100 * unit. For example, a
  // unit of 25 gives 1,000 / 2,500, and a unit of 1 gives numbers too small for a separator.
  for (const Case& c :
       {Case{"English", 123456, "Sectors: 4,938,240 / 12,345,600"},
        Case{"German", 123456, "Sektoren: 4.938.240 / 12.345.600"},
        Case{"English", 1, "Sectors: 40 / 100"}, Case{"English", 25, "Sectors: 1,000 / 2,500"}}) {
    // ASSERT, because a language that fails to load would make every later expectation compare the
    // wrong texts.
    ASSERT_TRUE(LanguageTable::Get().SetLanguage(c.language));
    // Each case gets its own engine and source, since the factory hands an engine out only once.
    next_engine_ = std::make_unique<FakeEngine>();
    next_engine_->sector_unit = c.unit;
    CScanProcessWnd wnd(host_, {ImageSource("card.img")}, false, Factory());
    MemoryWindow window("ScanProcessWnd", &wnd);
    RunToEnd(wnd, window);
    EXPECT_EQ(window.Get("sectors").Text(), c.sectors) << c.language;
  }
}

TEST_F(ProcessWindowsTest, ScanWithoutEngineEndsWithThreeAndScansNoFurther) {
  // With next_engine_ empty, the factory returns nullptr for the first source.
  next_engine_.reset();
  SourceDescriptor* a = ImageSource("a.img");
  SourceDescriptor* b = ImageSource("b.img");
  CScanProcessWnd wnd(host_, {a, b}, false, Factory());
  MemoryWindow window("ScanProcessWnd", &wnd);
  RunToEnd(wnd, window);
  EXPECT_EQ(window.CloseCode(), kEndNoEngine);
  // The stage still names the first image, showing that b.img was never started.
  EXPECT_EQ(window.Get("stage").Text(), "Scanning image file a.img");
}

// What the scan set aside or could not do reaches the results page: a failed stage, and the deep
// scan reading around a FAT whose free-space map cannot be trusted.
TEST_F(ProcessWindowsTest, ScanNotesNameTheMediumAFailedStageAndAMapSetAside) {
  // All five reports pass, then Scan returns the read failure. The third argument to the window is
  // true, so this runs as a deep scan.
  next_engine_->scan_status = kStatusReadFailed;
  CScanProcessWnd failed(host_, {ImageSource("card.img")}, true, Factory());
  MemoryWindow window("ScanProcessWnd", &failed);
  RunToEnd(failed, window);
  EXPECT_EQ(window.CloseCode(), kEndFinished);  // what was found is still shown
  const std::vector<std::string> expected = {
      "card.img: A stage of the deep scan failed, so the results may be incomplete: " +
      StatusText(kStatusReadFailed)};
  EXPECT_EQ(failed.Notes(), expected);

  // The second half needs a real FAT image, so it is skipped where mkfs.vfat is absent.
  if (!testing::HaveTool("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat missing";
  const std::string folder = FolderOf(dir_);
  ASSERT_EQ(testing::RunIn(folder, "truncate -s 20M v.img && mkfs.vfat -F 16 v.img >/dev/null"), 0);
  // Offset 0x11 of a FAT boot sector holds the root entry count, so setting it to 0xFFFF makes the
  // volume's layout untrustworthy.
  testing::WriteFileBytes(folder + "v.img", 0x11, {0xFF, 0xFF});  // 65535 root entries
  SourceDescriptor* source = ImageSource("v.img");
  source->image_path = folder + "v.img";
  // No factory is passed, so the window builds its own engine over the real image.
  CScanProcessWnd deep(host_, {source}, true);
  MemoryWindow deep_window("ScanProcessWnd", &deep);
  RunToEnd(deep, deep_window);
  std::vector<std::string> notes = deep.Notes();
  ASSERT_EQ(notes.size(), 1u);
  // rfind with position 0 succeeds only when the note starts with the medium's name and this text.
  EXPECT_EQ(notes[0].rfind("v.img: The volume's boot sector or allocation table is damaged", 0), 0u)
      << notes[0];
  EXPECT_NE(notes[0].find("free-space map was set aside"), std::string::npos);
}

TEST_F(ProcessWindowsTest, CancelQuestionPausesThenContinuesOrStops) {
  FakeEngine* engine = next_engine_.get();
  engine->endless = true;
  SourceDescriptor* source = ImageSource("card.img");
  CScanProcessWnd wnd(host_, {source}, false, Factory());
  MemoryWindow window("ScanProcessWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  while (engine->calls < 3) std::this_thread::yield();

  // While the question is open the worker makes no progress; "no" lets it go on.
  host_.modal_answers = {"cancelbtn"};
  int before = engine->calls;
  window.Click("cancelbtn");
  EXPECT_FALSE(wnd.Cancelled());
  while (engine->calls < before + 3) std::this_thread::yield();
  EXPECT_EQ(host_.opened.back().texts["message"], "Stop the scan?");
  // The buttons say what they do.
  EXPECT_EQ(host_.opened.back().texts["okbtn"], "Stop scan");
  EXPECT_EQ(host_.opened.back().texts["cancelbtn"], "Keep scanning");

  // This time "okbtn" is the answer, which is "Stop scan".
  host_.modal_answers = {"okbtn"};
  window.Click("cancelbtn");
  EXPECT_TRUE(wnd.Cancelled());
  EXPECT_TRUE(wnd.Done());  // the click waits for the worker
  wnd.Join();
  window.DeliverPosted();
  EXPECT_EQ(window.CloseCode(), kEndFinished);  // a cancelled scan still shows its results
}

TEST_F(ProcessWindowsTest, QuestionHoldsWorkerAtItsNextReport) {
  // A host whose question box samples the worker twice while it is open.
  struct SlowHost : MemoryHost {
    // Set before the scan starts, so RunModal can read the fake's report count.
    FakeEngine* engine = nullptr;
    int seen_during = -1;
    int RunModal(const std::string& layout, IWindow* owner, int w, int h, IWindowHandler& handler,
                 const std::function<void(IWindow&)>& attach) override {
      // Counts the reports made during 30 ms with the question open, then answers "keep scanning"
      // so the scan goes on.
      int first = engine->calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      seen_during = engine->calls - first;
      modal_answers = {"cancelbtn"};
      return MemoryHost::RunModal(layout, owner, w, h, handler, attach);
    }
  } host;
  FakeEngine* engine = next_engine_.get();
  engine->endless = true;
  host.engine = engine;
  SourceDescriptor* source = ImageSource("card.img");
  CScanProcessWnd wnd(host, {source}, false, Factory());
  MemoryWindow window("ScanProcessWnd", &wnd);
  wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  while (engine->calls < 2) std::this_thread::yield();
  window.Click("cancelbtn");
  EXPECT_LE(host.seen_during, 1);  // at most the report already past the lock
  // With endless cleared, the loop's condition i < reports is already false after this many
  // reports, so Scan returns and Join can finish.
  engine->endless = false;
  wnd.Join();
}

TEST_F(ProcessWindowsTest, DeepScanAsksWhetherToResume) {
  SourceDescriptor* source = ImageSource("card.img");
  int started_over = 0;
  // The first hook always answers true, and the window asks the question on both rounds. The
  // second hook counts each start-over and refills next_engine_, so the factory can hand out an
  // engine again.
  ResumeHooks hooks{[](const SourceDescriptor&, IFileRecoveryParse&) { return true; },
                    [&](const SourceDescriptor&) {
                      ++started_over;
                      next_engine_ = std::make_unique<FakeEngine>();  // built again
                    }};
  for (const char* answer : {"okbtn", "cancelbtn"}) {
    // Each round gets a fresh engine, since the previous one was moved into the source.
    next_engine_ = std::make_unique<FakeEngine>();
    host_.modal_answers = {answer};
    CScanProcessWnd wnd(host_, {source}, true, Factory(), hooks);
    MemoryWindow window("ScanProcessWnd", &wnd);
    wnd.Attach(window);
    window.Send({"windowinit", "", -1, 0});
    // The question goes through the GUI thread's queue.
    while (!wnd.Done()) {
      window.DeliverPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wnd.Join();
    EXPECT_EQ(host_.opened.back().layout, "MessageBox_Question");
    EXPECT_EQ(host_.opened.back().texts["okbtn"], "Continue");
    EXPECT_EQ(host_.opened.back().texts["cancelbtn"], "Start over");
  }
  EXPECT_EQ(started_over, 1);  // only the answer "no" starts over
}

// The program's own question over a real deep scan: a stopped scan's record is continued on
// "yes", forgotten on "no"; a finished or a fresh medium is scanned without asking.
TEST_F(ProcessWindowsTest, DeepScanResumesOrStartsOverAsAnswered) {
  // The fixed seed fills 2 << 20 = 2,097,152 bytes the same way in every run. Every image made by
  // the lambda holds these same bytes.
  std::mt19937 random(5);
  std::vector<uint8_t> bytes(2 << 20);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  auto image = [&](const std::string& name) {
    std::string path = dir_.path().string() + "/" + name;
    WriteText(path, std::string(bytes.begin(), bytes.end()));
    SourceDescriptor* source = ImageSource(name);
    source->image_path = path;
    return source;
  };
  // Stopped after its second piece: the record says where it was.
  auto stop_early = [](SourceDescriptor& source) {
    // A real deep engine whose progress callback answers CancelCode once 256 sectors are done.
    // Scan must come back with that code, which leaves a record of an unfinished scan.
    auto engine = MakeEngine(source, true);
    engine->SetCallbacks([](void*, int32_t, int32_t, int32_t, uint64_t done, uint64_t, uint64_t,
                            int32_t) { return done >= 256 ? CancelCode : 0; },
                         nullptr, nullptr, 100);
    ASSERT_EQ(engine->Scan(nullptr), CancelCode);
  };
  // The resume question's text is looked up by its key, and questions() counts how often a
  // question box with that text was opened.
  const std::string question = LanguageTable::Get().Lookup("Messages", "MSG1206");
  auto questions = [&] {
    return std::count_if(host_.opened.begin(), host_.opened.end(), [&](const OpenedWindow& w) {
      return w.layout == "MessageBox_Question" && w.texts.at("message") == question;
    });
  };
  auto read_all = [](SourceDescriptor& source) {
    // Compares the deep engine's sectors read with its total. A resumed scan skips the pieces read
    // before, so it reads fewer than all.
    auto* deep = dynamic_cast<CProfessionalRecovery*>(source.engine.get());
    EXPECT_NE(deep, nullptr);
    return deep != nullptr && deep->SectorsRead() == deep->TotalSectors();
  };
  DesktopWorkflow workflow(host_);
  MemoryWindow owner("skin", nullptr);

  SourceDescriptor* kept = image("kept.img");
  // Stopping the scan first leaves a record that the workflow will find and ask about.
  stop_early(*kept);
  host_.modal_answers = {"okbtn"};
  ASSERT_EQ(workflow.RunScan(owner, {kept}, true), kEndFinished);
  EXPECT_EQ(questions(), 1);
  EXPECT_FALSE(read_all(*kept));  // went on after the two pieces read before

  SourceDescriptor* again = image("again.img");
  stop_early(*again);
  ScanHistoryRecord before{};
  // Takes the history record and its folder before the start-over, so the test can check
  // afterwards that the old logs were removed.
  ASSERT_TRUE(ProgramScanContext().History().FindByImage(again->image_path, &before));
  std::string old_folder = ProgramScanContext().History().CurrentFolder();
  host_.modal_answers = {"cancelbtn"};
  ASSERT_EQ(workflow.RunScan(owner, {again}, true), kEndFinished);
  EXPECT_EQ(questions(), 2);
  // Starting over reads every sector again.
  EXPECT_TRUE(read_all(*again));
  EXPECT_FALSE(std::filesystem::exists(old_folder));  // the stopped scan's logs are gone

  // Finished (the first medium) and never scanned: no question.
  SourceDescriptor* fresh = image("fresh.img");
  // kept now has a finished record and fresh has none, so the count of questions stays at two.
  ASSERT_EQ(workflow.RunScan(owner, {kept, fresh}, true), kEndFinished);
  EXPECT_EQ(questions(), 2);
  EXPECT_TRUE(read_all(*fresh));
}

TEST_F(ProcessWindowsTest, SearchUsesChosenExtensionsAndMarksSources) {
  // Each extension becomes ".\\." plus its name, joined with '|'. An empty list still yields an
  // expression that covers jpg.
  EXPECT_EQ(SearchExpression({{"jpg", "OptJpg"}, {"png", "OptPng"}}), ".\\.jpg|.\\.png");
  EXPECT_NE(SearchExpression({}).find(".\\.jpg"), std::string::npos);

  SourceDescriptor* a = ImageSource("a.img");
  SourceDescriptor* b = ImageSource("b.img");
  auto ea = std::make_unique<FakeEngine>();
  auto eb = std::make_unique<FakeEngine>();
  ea->found = {Rec("one.jpg", 10)};
  eb->found = {Rec("two.png", 20), Rec("three.png", 30)};
  a->engine = std::move(ea);
  b->engine = std::move(eb);
  // The search appends the records of a, then of b, and remembers which source each index came
  // from. So index 0 is a's only record, and indices 1 and 2 are b's.
  ResultsBrowser results;
  CSearchProcessWnd wnd(host_, {a, b}, ".\\.jpg", results);
  MemoryWindow window("SearchProcessWnd", &wnd);
  RunToEnd(wnd, window);
  ASSERT_EQ(results.Records().size(), 3u);
  EXPECT_EQ(results.SourceOf(0), a);
  EXPECT_EQ(results.SourceOf(2), b);
  EXPECT_EQ(static_cast<FakeEngine*>(b->engine.get())->expression, ".\\.jpg");
  // After the run, the stage and percent show the last source and the single 50 percent report of
  // its fake.
  EXPECT_EQ(window.Get("stage").Text(), "Searching image file b.img");
  EXPECT_EQ(window.Get("percent").Text(), "50%");
}

// ---- Results page ----

class ResultsTest : public ProcessWindowsTest {
 protected:
  void SetUp() override {
    ProcessWindowsTest::SetUp();
    // Maps each extension to the name of the skin control whose user_data lists it. Wrapping the
    // list and the extension in '|' matches whole entries only, so "doc" is not found inside
    // "docx".
    for (const ControlSpec& spec : FindLayout("skin")->controls) {
      for (std::string_view ext :
           {"jpg", "jpeg", "png", "doc", "docx", "pdf", "txt", "html", "gz", "xz", "mpeg", "mpg"}) {
        std::string list = std::string("|") + spec.user_data + "|";
        if (list.find("|" + std::string(ext) + "|") != std::string::npos)
          chosen_[std::string(ext)] = spec.name;
      }
    }
    // The option's label is changed so the tree expectations show that nodes are named after the
    // type, not after the option text.
    window_.Get("OptJpg").SetText("JPG (photos)");
  }
  void Fill(std::vector<ScanRecord> records, bool show_other = true) {
    results_.Records() = std::move(records);
    results_.SetChosen(chosen_, show_other);
    results_.Rebuild(window_);
  }
  std::vector<std::string> TreeTexts() {
    std::vector<std::string> out;
    MemoryControl& tree = window_.Get("TypeTree");
    // Only visible rows count, and only the first cell, which holds the label with its count.
    for (int i = 0; i < tree.RowCount(); ++i) {
      if (tree.Row(i).visible) out.push_back(tree.Row(i).cells[0]);
    }
    return out;
  }
  int TreeRow(const std::string& name) {
    MemoryControl& tree = window_.Get("TypeTree");
    for (int i = 0; i < tree.RowCount(); ++i) {
      // Returns -1 when no row has that name.
      if (tree.Row(i).name == name) return i;
    }
    return -1;
  }
  void CheckNode(const std::string& name, bool on) {
    MemoryControl& tree = window_.Get("TypeTree");
    // Ticks the row in the control, then sends checkboxselectchanged so the browser reacts as it
    // would to a click.
    ListRow row = tree.Row(TreeRow(name));
    row.checked = on;
    tree.SetRow(TreeRow(name), row);
    results_.OnEvent(window_, {"checkboxselectchanged", name, -1, 0});
  }

  std::map<std::string, std::string> chosen_;
  ResultsBrowser results_;
  MemoryWindow window_{"skin", nullptr};
};

TEST_F(ResultsTest, TreeGroupsExtensionsUnderCategoriesWithCounts) {
  // "B.JPEG" is counted with "a.jpg" under JPG, so Photos shows 3. "r.docx" falls under DOC, and
  // "notes" and "x.xyz" go to Other files.
  Fill({Rec("a.jpg", 1), Rec("B.JPEG", 1), Rec("c.png", 1), Rec("notes", 1), Rec("r.docx", 1),
        Rec("x.xyz", 1)});
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Photos (3)", "JPG (2)", "PNG (1)",
                                                   "Documents (1)", "DOC (1)", "Other files (2)",
                                                   "No extension (1)", "XYZ (1)"}));
  // One node per type under its own name, even where one option covers several types.
  Fill({Rec("page.html", 1), Rec("read.txt", 1), Rec("b.tar.xz", 1), Rec("c.gz", 1), Rec("d.xz", 1),
        Rec("e.mpeg", 1), Rec("f.mpg", 1)});
  // mpeg and mpg share one MPG node. "b.tar.xz" gets its own TAR.XZ node beside XZ, so Archives
  // counts 3.
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Video (2)", "MPG (2)", "Documents (2)",
                                                   "HTML (1)", "TXT (1)", "Archives (3)", "GZ (1)",
                                                   "TAR.XZ (1)", "XZ (1)"}));
  // Without "other", extensions that no option names stay out of the tree.
  Fill({Rec("a.jpg", 1), Rec("x.xyz", 1)}, false);
  EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"Photos (1)", "JPG (1)"}));
}

TEST_F(ResultsTest, RowsShowSizeTimesTypeAndIcon) {
  ScanRecord folder = Rec("DCIM", 0);
  folder.is_folder = 1;
  ScanRecord dated = Rec("b.jpg", 1536, false);
  dated.modified = 132000000000000000ull;
  Fill({Rec("notes", 12), dated, folder});
  // Selecting the Other node lists its files, and "notes" is the first row.
  results_.OnEvent(window_, {"itemselect", "NodeOther", -1, 0});
  ListRow notes = window_.Get("FileList").Row(0);
  // The columns are name, size, two times shown as kNoTime when none is known, an empty cell, the
  // type and another empty cell.
  EXPECT_EQ(notes.cells,
            (std::vector<std::string>{"notes", "12 Bytes", kNoTime, kNoTime, "", "file", ""}));
  EXPECT_EQ(notes.icon, "FileIcon/default.png");
  results_.OnEvent(window_, {"itemselect", "NodePhoto", -1, 0});
  ListRow photo = window_.Get("FileList").Row(0);
  // 1536 / 1024 = 1.50 KB. The failed content check turns the photo icon into its error variant.
  EXPECT_EQ(photo.cells[1], "1.50 KB");
  EXPECT_EQ(photo.cells[2], "2019-04-17 18:40:00");
  EXPECT_EQ(photo.icon, "FileIcon/image_error.png");
  EXPECT_EQ(TypeText(folder), "folder");
  EXPECT_EQ(RowIcon("folder", false), "FileIcon/folder.png");
  // The upper-case "EXE" still finds the exe icon, and "pdf" shares the document icon.
  EXPECT_EQ(RowIcon("EXE", true), "FileIcon/exe.png");
  EXPECT_EQ(RowIcon("pdf", true), "FileIcon/doc.png");
}

TEST_F(ResultsTest, CheckedSetFollowsNodesRowsAndSelectAll) {
  Fill({Rec("a.jpg", 1024), Rec("b.jpg", 512), Rec("c.png", 512), Rec("d.pdf", 100)});
  EXPECT_EQ(window_.Get("SelectedFileInfo").Text(), "No file selected");
  CheckNode("NodePhoto", true);
  // Ticking Photos takes the records at indices 0 to 2. 1024 + 512 + 512 bytes gives 2.00 KB.
  EXPECT_EQ(results_.Checked(), (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(window_.Get("SelectedFileInfo").Text(), "Selected: 2.00 KB in 3 files");
  EXPECT_TRUE(window_.Get("TypeTree").Row(TreeRow("Ext_png")).checked);
  EXPECT_TRUE(window_.Get("FileList").Row(0).checked);

  // A click on row 0 of the list toggles a.jpg, leaving 1024 bytes in 2 files.
  results_.OnEvent(window_, {"list_check_click", "FileList", 0, 0});  // a.jpg off
  EXPECT_EQ(window_.Get("SelectedFileInfo").Text(), "Selected: 1.00 KB in 2 files");
  EXPECT_FALSE(window_.Get("FileList").Row(0).checked);

  // Unticking JPG removes b.jpg as well, so only c.png at index 2 is left.
  CheckNode("Ext_jpg", false);
  EXPECT_EQ(results_.Checked(), (std::set<uint32_t>{2}));

  results_.OnEvent(window_, {"itemselect", "NodeOffice", -1, 0});
  // With Office selected, select-all adds d.pdf at index 3 to what was already ticked.
  window_.Get("ChkAllListSel").SetChecked(true);
  results_.OnEvent(window_, {"selectchanged", "ChkAllListSel", -1, 0});
  EXPECT_EQ(results_.Checked(), (std::set<uint32_t>{2, 3}));

  Fill({Rec("a.jpg", 1)});  // a new search empties the set
  EXPECT_TRUE(results_.Checked().empty());
}

TEST_F(ResultsTest, SortingAndPagingOverALargeResult) {
  std::vector<ScanRecord> many;
  // Sizes are i % 977, so the largest is 976 bytes.
  for (int i = 0; i < 100000; ++i) {
    many.push_back(Rec("f" + std::to_string(i) + ".jpg", static_cast<uint64_t>(i % 977)));
  }
  auto start = std::chrono::steady_clock::now();
  Fill(std::move(many));
  MemoryControl& list = window_.Get("FileList");
  // 100,000 files at kRowsPerPage per page gives the 1000 pages checked next.
  EXPECT_EQ(list.RowCount(), kRowsPerPage);  // one page of rows, not one per file
  EXPECT_EQ(results_.PageCount(), 1000);
  EXPECT_EQ(window_.Get("Pagination").Range(), std::make_pair(1, 1000));

  results_.OnEvent(window_, {"updatepage", "Pagination", 1000, 0});
  // The last page starts at index 999 * 100 = 99900.
  EXPECT_EQ(list.Row(0).cells[0], "f99900.jpg");
  EXPECT_EQ(window_.Get("Pagination").Value(), 1000);

  results_.OnEvent(window_, {"headerclick", "FileList", 1, 0});  // size: largest first
  EXPECT_EQ(list.Row(0).cells[1], "976 Bytes");
  // A new sort order goes back to page 1.
  EXPECT_EQ(results_.Page(), 1);
  results_.OnEvent(window_, {"headerclick", "FileList", 0, 0});  // name: ascending
  // Names compare as text, so "f10.jpg" comes right after "f1.jpg".
  EXPECT_EQ(list.Row(0).cells[0], "f0.jpg");
  EXPECT_EQ(list.Row(1).cells[0], "f1.jpg");
  EXPECT_EQ(list.Row(2).cells[0], "f10.jpg");
  results_.OnEvent(window_, {"headerclick", "FileList", 0, 0});  // again: reversed
  // Reversed text order puts "f99999.jpg" first, since '9' sorts after '.'.
  EXPECT_EQ(list.Row(0).cells[0], "f99999.jpg");
  EXPECT_EQ(list.Headers()[0], "Name \u25bc");
  EXPECT_EQ(list.Headers()[4], "Folder");
  // "Select all" takes every file of the node, on every page.
  EXPECT_EQ(window_.Get("ChkAllListSel").Text(), "Select all (100000)");
  window_.Get("ChkAllListSel").SetChecked(true);
  results_.OnEvent(window_, {"selectchanged", "ChkAllListSel", -1, 0});
  EXPECT_EQ(results_.Checked().size(), 100000u);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time limit covers filling, paging, sorting three times and selecting all 100,000 files.
  EXPECT_LT(seconds, 20.0);
}

TEST_F(ResultsTest, SelectingARowPreviewsItsRawCharacters) {
  SourceDescriptor* source = ImageSource("card.img");
  source->engine = std::make_unique<FakeEngine>();
  results_.Records() = {Rec("a.txt", 3)};
  // MarkSource ties the records to the source, whose fake engine then supplies the preview bytes.
  results_.MarkSource(source);
  PreviewSession preview(host_, results_);
  results_.SetPreview(&preview);
  results_.SetChosen({}, true);
  results_.Rebuild(window_);
  window_.SelectRow("FileList", 0);
  results_.OnEvent(window_, {"itemselect", "FileList", 0, 0});
  // The fake's bytes are "a.txt", NUL and 0xE9. The view shows NUL as '.' and 0xE9 as é, and ends
  // the line with CRLF.
  EXPECT_EQ(window_.Get("PreviewEdit").Text(), "a.txt.\u00e9\r\n");

  std::string block(1024, 'x');
  EXPECT_EQ(RawCharacterView(reinterpret_cast<const uint8_t*>(block.data()), block.size()),
            block + "\r\n");  // no second break after a full line
  // results_ outlives the local preview session, so the pointer is cleared before the session is
  // destroyed.
  results_.SetPreview(nullptr);
}

// ---- Recovery ----

TEST_F(ProcessWindowsTest, RecoverSortsIntoFoldersNumbersNamesAndListsFailuresFirst) {
  std::string out = dir_.path().string() + "/out";
  SourceDescriptor* source = ImageSource("card.img");
  auto engine = std::make_unique<FakeEngine>();
  engine->failing = {"locked.doc"};
  source->engine = std::move(engine);
  ResultsBrowser results;
  results.Records() = {Rec("IMG_0001.JPG", 5), Rec("notes", 5), Rec("locked.doc", 5),
                       Rec("song.rm", 5)};
  results.MarkSource(source);

  // Three rounds into the same folder show the numbering: the second and third copies of
  // IMG_0001.JPG get (1) and (2).
  for (int round = 0; round < 3; ++round) {
    // The destination and the indices of the records to recover.
    CRecoverProcessWnd wnd(host_, results, {out, {0, 1, 2, 3}});
    MemoryWindow window("RecoverProcessWnd", &wnd);
    RunToEnd(wnd, window);
    // The window stays with the counts, the failures first with their reasons, and the folder.
    EXPECT_FALSE(window.Closed());
    // Each round copies three files, and locked.doc fails through the fake's error 13.
    EXPECT_EQ(window.Get("recovered").Text(), "Finished: 3 files recovered, 1 failed.");
    EXPECT_EQ(window.Get("current").Text(), "Saved in " + out);
    EXPECT_TRUE(window.Get("FinishBtn").IsVisible());
    EXPECT_TRUE(window.Get("OpenBtn").IsVisible());
    EXPECT_FALSE(window.Get("CancelBtn").IsVisible());
    MemoryControl& detail = window.Get("DetailList");
    ASSERT_EQ(detail.RowCount(), 4);
    // The failure is listed first, although locked.doc is the third record.
    EXPECT_EQ(detail.Row(0).cells[0], out + "/document/locked.doc");
    // The reason is coloured red with this markup.
    EXPECT_NE(detail.Row(0).cells[1].find("{c #FF0000}"), std::string::npos);
    EXPECT_EQ(detail.Row(1).cells[1], "Success");
    EXPECT_TRUE(window.Get("DetailList").IsVisible());
    // With the details shown, the window takes its taller size, and the button toggles between the
    // two sizes.
    EXPECT_EQ(window.Size(), std::make_pair(kRecoverWidth, kRecoverDetailHeight));
    window.Click("DetailBtn");
    EXPECT_FALSE(window.Get("DetailList").IsVisible());
    EXPECT_EQ(window.Size(), std::make_pair(kRecoverWidth, kRecoverHeight));
    window.Click("DetailBtn");
    EXPECT_TRUE(window.Get("DetailList").IsVisible());
    window.Click("OpenBtn");
    EXPECT_EQ(host_.opened_folders.back(), out);
    window.Click("closebtn");  // after the end the close button asks nothing
    EXPECT_TRUE(window.Closed());
    EXPECT_EQ(window.CloseCode(), kEndFinished);
  }
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(out + "/photo/IMG_0001.JPG"));
  EXPECT_TRUE(fs::exists(out + "/photo/IMG_0001(1).JPG"));
  EXPECT_TRUE(fs::exists(out + "/photo/IMG_0001(2).JPG"));
  EXPECT_TRUE(fs::exists(out + "/others/notes"));
  EXPECT_TRUE(fs::exists(out + "/audio/song.rm"));
  // The failing record never leaves a file behind.
  EXPECT_FALSE(fs::exists(out + "/document/locked.doc"));
}

TEST_F(ProcessWindowsTest, RecoverAsksBeforeWritingOntoAScannedMedium) {
  struct Workflow : DesktopWorkflow {
    using DesktopWorkflow::DesktopWorkflow;
    // Answering true makes the workflow treat every destination as lying on the scanned medium, so
    // it asks before copying.
    bool OnScannedMedium(const std::string&) override { return true; }
  } workflow(host_);
  SourceDescriptor* source = ImageSource("card.img");
  source->engine = std::make_unique<FakeEngine>();
  ResultsBrowser& results = *workflow.Results();
  results.Records() = {Rec("a.jpg", 1)};
  results.MarkSource(source);
  MemoryWindow skin("skin", nullptr);
  results.Rebuild(skin);
  // Ticks row 0, so there is something to recover.
  results.OnEvent(skin, {"list_check_click", "FileList", 0, 0});

  std::string out = dir_.path().string() + "/same/";
  host_.folder_answers = {out};
  // "cancelbtn" declines the confirmation, so nothing is written.
  host_.modal_answers = {"cancelbtn"};
  workflow.RunRecover(skin);
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Confirm");
  EXPECT_FALSE(std::filesystem::exists(out + "photo"));

  host_.folder_answers = {out};
  host_.modal_answers = {"okbtn"};
  workflow.RunRecover(skin);
  EXPECT_EQ(host_.folder_titles.back(), "Select location for recovery");
  // The folder is remembered without its trailing slash.
  EXPECT_EQ(workflow.LastDestination(), dir_.path().string() + "/same");
  EXPECT_TRUE(std::filesystem::exists(out + "photo/a.jpg"));
}

// Nothing ticked, and a folder no file can be written in: each says so, and nothing is copied.
TEST_F(ProcessWindowsTest, RecoverRefusesNothingTickedAndAnUnwritableFolder) {
  DesktopWorkflow workflow(host_);
  SourceDescriptor* source = ImageSource("card.img");
  source->engine = std::make_unique<FakeEngine>();
  ResultsBrowser& results = *workflow.Results();
  results.Records() = {Rec("a.jpg", 1)};
  results.MarkSource(source);
  MemoryWindow skin("skin", nullptr);
  results.Rebuild(skin);
  // Nothing is ticked yet, so the workflow only informs and never opens the folder dialog.
  workflow.RunRecover(skin);
  ASSERT_FALSE(host_.opened.empty());
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Information");
  EXPECT_EQ(host_.opened.back().texts["message"],
            "Tick the files to recover first: a category, a file type or single files.");
  EXPECT_TRUE(host_.folder_titles.empty());

  results.OnEvent(skin, {"list_check_click", "FileList", 0, 0});
  // A plain file as the parent makes blocker/out impossible to create, which gives the "Not a
  // directory" reason.
  std::string blocker = dir_.path().string() + "/plain-file";
  std::ofstream(blocker) << "x";
  host_.folder_answers = {blocker + "/out"};
  workflow.RunRecover(skin);
  EXPECT_EQ(host_.opened.back().layout, "MessageBox_Error");
  EXPECT_EQ(host_.opened.back().texts["message"],
            "Files cannot be saved in " + blocker +
                "/out: Not a directory. Please choose another folder.");
  // A refused folder is not remembered.
  EXPECT_TRUE(workflow.LastDestination().empty());

  // A writable one: the window runs, stays with its result, and its button closes it.
  host_.folder_answers = {dir_.path().string() + "/good"};
  workflow.RunRecover(skin);
  EXPECT_EQ(host_.opened.back().layout, "RecoverProcessWnd");
  EXPECT_TRUE(std::filesystem::exists(dir_.path().string() + "/good/photo/a.jpg"));
}

// The desktop flow on an exFAT card made by mkfs.exfat and an exFAT mount: scanned, searched,
// shown page by page, and its deleted files recovered byte for byte.
TEST_F(ProcessWindowsTest, ScansSearchesAndRecoversAnExfatCard) {
  namespace fs = std::filesystem;
  const std::string image = dir_.path().string() + "/exfat.img";
  const std::string keep = dir_.path().string() + "/keep";
  // Skipped unless FUSE is present and the script can build the volume, which also fills keep with
  // the originals.
  if (!fs::exists("/dev/fuse") ||
      std::system(("command -v mkfs.exfat >/dev/null && " KELDRIN_SOURCE_DIR
                   "/tests/fixtures/exfat/make_exfat_volume.sh " +
                   image + " " + keep + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "mkfs.exfat or an exFAT mount (kernel or FUSE, as root) missing";
  }
  std::map<std::string, std::string> deleted;  // name -> the kept original
  // The files under keep/deleted are the originals of those deleted on the volume, keyed by file
  // name.
  for (const auto& e : fs::recursive_directory_iterator(keep + "/deleted")) {
    // Empty files have nothing to recover and are not offered.
    if (e.is_regular_file() && e.file_size() > 0) {
      deleted[e.path().filename().string()] = e.path().string();
    }
  }
  ASSERT_FALSE(deleted.empty());

  DesktopWorkflow workflow(host_);
  MemoryWindow owner("skin", nullptr);
  SourceDescriptor* source = ImageSource("exfat.img");
  source->image_path = image;
  ASSERT_EQ(workflow.RunScan(owner, {source}, false), kEndFinished);
  ASSERT_NE(source->engine, nullptr);
  ResultsBrowser& results = *workflow.Results();
  // An empty choice with "other" on lets the search show every type.
  results.SetChosen({}, true);
  workflow.RunSearchAndFillResults(owner, {source});
  std::set<std::string> listed;
  std::vector<uint32_t> wanted;
  for (uint32_t i = 0; i < results.Records().size(); ++i) {
    const std::string name(results.Records()[i].Name());
    listed.insert(name);
    // Only non-empty records whose names match a deleted original are recovered. Several records
    // with the same name are all taken.
    if (deleted.count(name) && results.Records()[i].size > 0) wanted.push_back(i);
  }
  for (const auto& [name, original] : deleted) EXPECT_TRUE(listed.count(name)) << name;
  MemoryWindow skin("skin", nullptr);
  results.Rebuild(skin);
  EXPECT_GT(skin.Get("FileList").RowCount(), 0);

  const std::string out = dir_.path().string() + "/out";
  host_.folder_answers = {out};
  workflow.RecoverRecords(skin, wanted);
  ASSERT_FALSE(wanted.empty());
  for (uint32_t i : wanted) {
    const ScanRecord& r = results.Records()[i];
    const std::string name(r.Name());
    const std::string copy = RecoverTarget(out, r);  // the next free name: the copy is beside it
    // The folder part of RecoverTarget's path plus the safe form of the name gives the copy made
    // during recovery.
    const std::string recovered = copy.substr(0, copy.rfind('/') + 1) + SafeFileName(name);
    EXPECT_EQ(ReadText(recovered), ReadText(deleted[name])) << name;
  }
}

// A rescued image's map marks a sector of one picture never read: the results show the missing
// bytes and a failed content check, and the recovery asks whether damaged files come along.
TEST_F(ProcessWindowsTest, RecoverOfARescuedImageAsksAboutFilesOnSectorsNeverRead) {
  // Writes a record's size in 'x' and says its data lies from 8192 * (index in the name) on.
  struct PlacedEngine : FakeEngine {
    // The copy is the record's size in 'x', so any bytes that differ must come from the workflow's
    // handling of unread areas.
    int32_t Recover(const ScanRecord* record, const std::string& destination, int32_t) override {
      WriteText(destination, std::string(record->size, 'x'));
      return copy_cb(user, 100, 100, 0, destination.c_str());
    }
    bool LocateData(const ScanRecord& record, std::vector<DataPlace>& out) override {
      // The digit after 'p' gives the place: p1 lies from 8192 and p2 from 16384, each 4096 bytes
      // long.
      const uint64_t at = 8192 * static_cast<uint64_t>(record.Name()[1] - '0');
      out = {{0, at, record.size}};
      return true;
    }
  };
  DesktopWorkflow workflow(host_);
  SourceDescriptor* source = ImageSource("card.img");
  source->engine = std::make_unique<PlacedEngine>();
  RescueMap map(1 << 20);
  map.Set(0, 1 << 20, BlockStatus::kFinished);
  // The bad block at 9192..9703 lies inside p1, 1000 bytes into it, while p2 is untouched.
  map.Set(8192 + 1000, 512, BlockStatus::kBad);
  source->unread = UnreadAreas(map);
  ResultsBrowser& results = *workflow.Results();
  results.Records() = {Rec("p1.jpg", 4096), Rec("p2.jpg", 4096)};
  results.MarkSource(source);
  MemoryWindow skin("skin", nullptr);
  results.SetChosen({}, true);
  results.Rebuild(skin);
  MemoryControl& list = skin.Get("FileList");
  ASSERT_EQ(list.RowCount(), 2);
  for (int row = 0; row < 2; ++row) {
    const bool damaged = list.Row(row).cells[0] == "p1.jpg";
    // The damaged row shows its size together with the 512 missing bytes, in the MSG0822 text.
    EXPECT_EQ(list.Row(row).cells[1],
              damaged ? FillText(LanguageTable::Get().Lookup("Messages", "MSG0822"),
                                 {FormatByteSize(4096), FormatByteSize(512)})
                      : FormatByteSize(4096));
    EXPECT_EQ(list.Row(row).icon.find("_error") != std::string::npos, damaged);
    results.OnEvent(skin, {"list_check_click", "FileList", row, 0});
  }
  EXPECT_EQ(results.MissingBytes(0), 512u);

  namespace fs = std::filesystem;
  const std::string left_out = dir_.path().string() + "/left";
  host_.folder_answers = {left_out};
  // The answer "cancelbtn" leaves the damaged file out, and the rest is still copied.
  host_.modal_answers = {"cancelbtn"};
  workflow.RunRecover(skin);
  ASSERT_GE(host_.opened.size(), 2u);
  // The question is the window opened just before the last one.
  const auto& question = host_.opened[host_.opened.size() - 2];
  EXPECT_EQ(question.layout, "MessageBox_Question");
  EXPECT_EQ(question.texts.at("message"),
            FillText(LanguageTable::Get().Lookup("Messages", "MSG0823"),
                     {"1", "2", FormatByteSize(512)}));
  EXPECT_FALSE(fs::exists(left_out + "/photo/p1.jpg"));
  EXPECT_TRUE(fs::exists(left_out + "/photo/p2.jpg"));

  const std::string included = dir_.path().string() + "/included";
  host_.folder_answers = {included};
  host_.modal_answers = {"okbtn"};
  workflow.RunRecover(skin);
  std::string want(4096, 'x');
  // Kept in, p1 has zeros where the 512 unread bytes lie, though the engine wrote 'x' there.
  std::fill_n(want.begin() + 1000, 512, '\0');
  EXPECT_EQ(ReadText(included + "/photo/p1.jpg"), want);
  EXPECT_EQ(ReadText(included + "/photo/p2.jpg"), std::string(4096, 'x'));
}

// The recovery window lists a damaged file left out as failed, with the reason.
TEST_F(ProcessWindowsTest, RecoverWindowListsDamagedFilesLeftOutWithTheReason) {
  struct PlacedEngine : FakeEngine {
    bool LocateData(const ScanRecord& record, std::vector<DataPlace>& out) override {
      // Every record starts at offset 0, so a.jpg (0..5999) overlaps the untried block from 4096,
      // while b.jpg (0..3999) ends before it.
      out = {{0, 0, record.size}};
      return true;
    }
  };
  SourceDescriptor* source = ImageSource("card.img");
  source->engine = std::make_unique<PlacedEngine>();
  RescueMap map(65536);
  map.Set(0, 65536, BlockStatus::kFinished);
  // The untried block spans 4096..8191, so a.jpg misses 6000 - 4096 = 1904 bytes.
  map.Set(4096, 4096, BlockStatus::kNonTried);
  source->unread = UnreadAreas(map);
  ResultsBrowser results;
  results.Records() = {Rec("a.jpg", 6000), Rec("b.jpg", 4000)};
  results.MarkSource(source);
  const std::string out = dir_.path().string() + "/out";
  // No question is asked here: the window itself leaves a.jpg out and lists it as failed.
  CRecoverProcessWnd wnd(host_, results, {out, {0, 1}});
  MemoryWindow window("RecoverProcessWnd", &wnd);
  RunToEnd(wnd, window);
  EXPECT_EQ(window.Get("recovered").Text(), "Finished: 1 files recovered, 1 failed.");
  MemoryControl& detail = window.Get("DetailList");
  ASSERT_EQ(detail.RowCount(), 2);
  EXPECT_EQ(detail.Row(0).cells[0], out + "/photo/a.jpg");
  EXPECT_NE(detail.Row(0).cells[1].find("1,904 bytes were never read from the failing medium"),
            std::string::npos)
      << detail.Row(0).cells[1];
  EXPECT_FALSE(std::filesystem::exists(out + "/photo/a.jpg"));
  EXPECT_TRUE(std::filesystem::exists(out + "/photo/b.jpg"));
}

}  // namespace
}  // namespace keldrin::ui
