// The Qt window layer, run without a display (QT_QPA_PLATFORM=offscreen).
#include "gui/qt_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "app/language_table.h"
#include "gui/markup.h"
#include "storage/sector_source.h"
#include "tests/support/image_window_copy.h"
#include "ui/image_window.h"
#include "ui/layouts.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/process_windows.h"
#include "ui/results_browser.h"

namespace keldrin::gui {
namespace {

// Records every event and posted message in arrival order, so a test can check what the window
// layer delivered and when.
class Recorder : public ui::IWindowHandler {
 public:
  void OnEvent(const ui::Event& event) override { events.push_back(event); }
  void OnMessage(int message, int64_t value) override { messages.push_back({message, value}); }
  std::vector<ui::Event> events;
  std::vector<std::pair<int, int64_t>> messages;
};

// For every layout spec, each named control must be found with its kind and user data. Check boxes
// must start in the spec's checked state, and a control with a parent must be among that parent's
// child controls.
TEST(QtLayoutsTest, EveryLayoutLoadsWithEveryControlOfItsKind) {
  for (const ui::LayoutSpec& layout : ui::AllLayouts()) {
    SCOPED_TRACE(layout.name);
    std::unique_ptr<QWidget> root(LoadLayout(layout.name));
    ASSERT_NE(root, nullptr);
    Recorder recorder;
    QtWindow window(root.get(), &recorder);
    for (const ui::ControlSpec& spec : layout.controls) {
      SCOPED_TRACE(spec.name);
      ui::IControl* control = window.Find(spec.name);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->Kind(), spec.kind);
      EXPECT_EQ(control->UserData(), spec.user_data);
      if (spec.kind == ui::ControlKind::kCheckBox) {
        EXPECT_EQ(control->IsChecked(), spec.checked);
      }
      // An empty parent string means the control belongs to no option group.
      if (spec.parent[0] != '\0') {
        std::vector<std::string> options = window.Find(spec.parent)->ChildControls();
        EXPECT_NE(std::find(options.begin(), options.end(), spec.name), options.end());
      }
    }
    // The percent label above a bar says it once; the bar itself shows no number.
    for (QProgressBar* bar : root->findChildren<QProgressBar*>()) {
      EXPECT_FALSE(bar->isTextVisible()) << bar->objectName().toStdString();
    }
  }
  // The skin is loaded again because each loop round destroys its own root. Its TabPage must hold
  // the 4 pages put into it from the layouts its pages property names.
  std::unique_ptr<QWidget> skin(LoadLayout("skin"));
  EXPECT_EQ(skin->findChild<QStackedWidget*>("TabPage")->count(), 4);
}

TEST(QtLayoutsTest, SignalsBecomeNamedEventsAndPostsArriveQueued) {
  std::unique_ptr<QWidget> root(LoadLayout("skin"));
  Recorder recorder;
  QtWindow window(root.get(), &recorder);
  // Clicks are delivered synchronously, so both events are recorded before the check, with no
  // event loop running.
  root->findChild<QAbstractButton*>("BtnLoadImage")->click();
  root->findChild<QAbstractButton*>("ChkPhoto")->click();
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].type, "click");
  EXPECT_EQ(recorder.events[0].control, "BtnLoadImage");
  // A check box's toggle arrives as "selectchanged", not as "click".
  EXPECT_EQ(recorder.events[1].type, "selectchanged");
  EXPECT_EQ(recorder.events[1].control, "ChkPhoto");

  // Rows: markup cells, groups with children, selection as "itemselect".
  ui::IControl* list = window.Find("DiskList");
  // Row 0 is a group; the child names it by row index through parent = 0.
  ui::ListRow group;
  group.group = true;
  group.cells = {"{f 5}{x 5}{i removable_drive.png 1 0}{x 2}Disk 2{/5}", "", ""};
  list->AddRow(group);
  ui::ListRow child;
  child.parent = 0;
  child.cells = {"{f 4}{x 2}1: CARD{/f}", "{f 4}FAT32{/f}", "{f 4}2.00 MB{/f}"};
  child.icon = "file='drive_usb.png' dest='28,0,50,24'";
  list->AddRow(child);
  recorder.events.clear();
  // Events are cleared first so that only the itemselect fired by SelectRow itself is counted.
  list->SelectRow(1);
  EXPECT_EQ(list->SelectedRow(), 1);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].type, "itemselect");
  EXPECT_EQ(recorder.events[0].row, 1);
  auto* tree = root->findChild<QTreeWidget*>("DiskList");
  // The child is placed under the group's item rather than as a second top-level item.
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 1);
  child.visible = false;
  // SetRow updates the existing item in place; visible = false hides it.
  list->SetRow(1, child);
  EXPECT_TRUE(tree->topLevelItem(0)->child(0)->isHidden());

  // Joining the thread guarantees the post has been made before the check that nothing arrived
  // yet.
  std::thread worker([&] { window.Post(1025, 7); });
  worker.join();
  EXPECT_TRUE(recorder.messages.empty());  // not before the GUI thread runs its queue
  // The queued post is delivered on this thread only when its event queue runs.
  QCoreApplication::processEvents();
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], std::make_pair(1025, int64_t{7}));
}

TEST(QtLayoutsTest, MarkupBecomesRichText) {
  // The lambda maps each image file name to the source placed in the img tag; the prefix shows
  // that it was used.
  QString html = MarkupToHtml("{f 7}{c #316D1E}42{/c}{/f} <files> {x 8}{i point.png 1 0}",
                              [](const QString& file) { return "img:" + file; });
  EXPECT_EQ(html.toStdString(),
            "<span style=\"font-size:large;font-weight:700;\"><span style=\"color:#316D1E;\">42"
            "</span></span> &lt;files&gt; &nbsp;&nbsp;<img src=\"img:point.png\" width=\"22\" "
            "height=\"22\" style=\"vertical-align:middle\">");
  // An unclosed tag still gets its span closed, and this font size adds no style.
  EXPECT_EQ(MarkupToHtml("{f 4}open", [](const QString& f) { return f; }).toStdString(),
            "<span style=\"\">open</span>");
}

TEST(QtLayoutsTest, MessageBoxesRunModalAndAnswerByTheirButtons) {
  // Loads the language table from the source tree's gui folder, so box titles such as "Question"
  // come from it.
  LanguageTable::ResetShared(std::string(KELDRIN_SOURCE_DIR) + "/gui/");
  QtHost host;
  for (const char* button : {"okbtn", "cancelbtn", "closebtn"}) {
    SCOPED_TRACE(button);
    std::string seen_title, seen_message;
    // The zero-delay timer runs once the message box's modal loop turns, when the box is the
    // active modal widget.
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      seen_title = box->findChild<QLabel*>("title")->text().toStdString();
      seen_message = box->findChild<QLabel*>("message")->text().toStdString();
      box->findChild<QAbstractButton*>(button)->click();
    });
    int answer = ui::ShowMessageBox(host, nullptr, ui::MessageBoxKind::kQuestion, "Scan it now?");
    // The OK button answers 1; cancel and close both answer 2.
    EXPECT_EQ(answer, std::string(button) == "okbtn" ? 1 : 2);
    EXPECT_EQ(seen_title, "Question");
    EXPECT_EQ(seen_message, "Scan it now?");
  }
}

// Where a real click toggles the check box of an item (the style's own indicator rectangle).
QPoint CheckBoxOf(QTreeWidget* tree, QTreeWidgetItem* item) {
  // Builds the option the way the view draws the item, with check indicator, text and icon if any.
  // The indicator's rectangle depends on these and on the style, so the click lands on the box
  // under any style.
  QStyleOptionViewItem option;
  option.initFrom(tree);
  option.rect = tree->visualItemRect(item);
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.text = item->text(0);
  if (!item->icon(0).isNull()) option.features |= QStyleOptionViewItem::HasDecoration;
  return tree->style()
      ->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree)
      .center();
}

// Forwards events to the results browser once window is set; events before that are dropped.
class BrowserPage : public ui::IWindowHandler {
 public:
  void OnEvent(const ui::Event& event) override {
    if (window != nullptr) browser.OnEvent(*window, event);
  }
  ui::ResultsBrowser browser;
  ui::IWindow* window = nullptr;
};

// Ticking a category, a type and a file with the mouse: the page answers while Qt is still
// delivering the click to the item, so the rows must change in place.
TEST(QtLayoutsTest, MouseTicksOnTheResultsPageCheckCategoriesTypesAndFiles) {
  LanguageTable::ResetShared(std::string(KELDRIN_SOURCE_DIR) + "/gui/");
  std::unique_ptr<QWidget> root(LoadLayout("skin"));
  BrowserPage page;
  QtWindow window(root.get(), &page);
  page.window = &window;
  // Three JPG files, one PNG and one TXT file give one visible category with three types.
  for (const char* name : {"a.jpg", "b.jpg", "c.png", "notes.txt", "d.jpg"}) {
    ScanRecord record{};
    record.SetName(name);
    record.size = 1000;
    page.browser.Records().push_back(record);
  }
  page.browser.Rebuild(window);
  // The window must be shown, exposed and on page 3, or visualItemRect has no real geometry to
  // click on.
  root->resize(1000, 700);
  root->show();
  root->findChild<QStackedWidget*>("TabPage")->setCurrentIndex(3);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));

  auto* tree = root->findChild<QTreeWidget*>("TypeTree");
  auto* list = root->findChild<QTreeWidget*>("FileList");
  // The last visible top-level item is taken; hidden categories hold none of these files.
  QTreeWidgetItem* category = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (!tree->topLevelItem(i)->isHidden()) category = tree->topLevelItem(i);
  }
  ASSERT_NE(category, nullptr);
  ASSERT_EQ(category->childCount(), 3);  // JPG, PNG, TXT

  // Ticking the category ticks all five files and all its types; a second click unticks them all.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, CheckBoxOf(tree, category));
  QApplication::processEvents();
  EXPECT_EQ(page.browser.Checked().size(), 5u);
  for (int i = 0; i < category->childCount(); ++i) {
    EXPECT_EQ(category->child(i)->checkState(0), Qt::Checked);
  }
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, CheckBoxOf(tree, category));
  QApplication::processEvents();
  EXPECT_TRUE(page.browser.Checked().empty());

  QTreeWidgetItem* jpg = category->child(0);
  // Ticking only the JPG type ticks its three files.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, CheckBoxOf(tree, jpg));
  QApplication::processEvents();
  EXPECT_EQ(page.browser.Checked().size(), 3u);

  // A single file of the list, ticked off and on again.
  ASSERT_GT(list->topLevelItemCount(), 0);
  QTreeWidgetItem* file = list->topLevelItem(0);
  // Unticking the list's first file leaves 2 checked; ticking it again brings back 3.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxOf(list, file));
  QApplication::processEvents();
  EXPECT_EQ(page.browser.Checked().size(), 2u);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxOf(list, file));
  QApplication::processEvents();
  EXPECT_EQ(page.browser.Checked().size(), 3u);
}

// The results page's tree, list and preview share the width by splitters that the user drags
// and that keep their place in the next window.
TEST(QtLayoutsTest, ResultsSplittersKeepWhereTheUserPutThem) {
  // Round 0 drags the first handle 120 px right and records the first pane's width. Round 1 loads
  // a new page and expects that width back, kept through the settings in the test's own config
  // folder.
  int dragged_width = 0;
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<QWidget> page(LoadLayout("RecoverFile"));
    page->resize(1200, 600);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    auto* splitter = page->findChild<QSplitter*>("ResultsSplitter");
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 3);
    QList<int> sizes = splitter->sizes();
    if (round == 0) {
      EXPECT_GT(sizes[1], sizes[0]);  // the list gets the most room
      EXPECT_GE(sizes[2], 300);       // and the preview more than a thumbnail's
      // Handle 1 lies between panes 0 and 1, so dragging it right widens pane 0.
      QSplitterHandle* handle = splitter->handle(1);
      QPoint grip = handle->rect().center();
      QTest::mousePress(handle, Qt::LeftButton, {}, grip);
      QTest::mouseMove(handle, grip + QPoint(120, 0));
      QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(120, 0));
      dragged_width = splitter->sizes()[0];
      EXPECT_GT(dragged_width, sizes[0]);
    } else {
      EXPECT_EQ(sizes[0], dragged_width);
    }
  }
}

// Reports an empty disk list, so the main window starts without touching real disks.
class NoDisks : public ui::MediaServices {
 public:
  void BuildDiskList(DiskList& list) override { list = {}; }
};

TEST(QtLayoutsTest, TheMainWindowLogicRunsOnTheQtLayer) {
  LanguageTable::ResetShared(std::string(KELDRIN_SOURCE_DIR) + "/gui/");
  std::unique_ptr<QWidget> root(LoadLayout("skin"));
  QtHost host;
  NoDisks media;
  ui::WorkflowWindows workflow;
  ui::CMainWnd main_wnd(host, media, workflow);
  QtWindow window(root.get(), &main_wnd);
  main_wnd.Attach(window);
  // The init event is sent by hand, with no control and row -1.
  window.Send({"windowinit", "", -1, 0});
  EXPECT_EQ(root->windowTitle().toStdString(), "Norvenda Keldrin");
  EXPECT_EQ(window.Find("BtnStart")->Text(), "Start");
  auto* pages = root->findChild<QStackedWidget*>("TabPage");
  EXPECT_EQ(pages->currentIndex(), 0);
  // Deleted-file recovery opens page 1 in the non-deep mode and hides the first sub bar.
  root->findChild<QAbstractButton*>("BtnDeletedRecovery")->click();
  EXPECT_EQ(main_wnd.Page(), 1);
  EXPECT_FALSE(main_wnd.DeepScan());
  EXPECT_EQ(pages->currentIndex(), 1);
  EXPECT_TRUE(root->findChild<QWidget*>("SubBar1")->isHidden());
  EXPECT_TRUE(root->findChild<QWidget*>("ChkSkipBad")->isHidden());  // only for disk images
  // Create-image mode shows the skip check box, with its text from the language table.
  root->findChild<QAbstractButton*>("BtnCreateImageMode")->click();
  EXPECT_FALSE(root->findChild<QWidget*>("ChkSkipBad")->isHidden());
  EXPECT_EQ(window.Find("ChkSkipBad")->Text(), "Skip unreadable sectors");
  root->findChild<QAbstractButton*>("BtnDeletedRecovery")->click();
  root->findChild<QAbstractButton*>("TabFileType")->click();
  EXPECT_EQ(pages->currentIndex(), 2);
  // OptPdf starts checked, so the click unticks it and pdf leaves the chosen extensions.
  root->findChild<QAbstractButton*>("OptPdf")->click();  // unchecks it
  EXPECT_EQ(main_wnd.ChosenExtensions().count("pdf"), 0u);
}

// A work window over the main window keeps clicks from the main window but not its close button:
// a modal window would make Qt drop the window manager's close before the program sees it.
TEST(QtLayoutsTest, TheMainWindowHearsItsCloseWhileAWorkWindowRuns) {
  // Counts close requests and ends the work window as cancelled. Returning false keeps the main
  // window open, which kept_open checks.
  struct Main : Recorder {
    ui::IWindow* work = nullptr;
    int close_requests = 0;
    bool OnCloseRequest() override {
      ++close_requests;
      if (work != nullptr) work->Close(ui::kEndCancelled);  // as "Stop scan" ends the scan
      return false;
    }
  } main;
  std::unique_ptr<QWidget> root(LoadLayout("skin"));
  QtWindow window(root.get(), &main);
  root->show();
  Recorder work;
  QtHost host;
  bool modal = true;
  bool kept_open = false;
  // Fires inside RunModal's loop. It checks that no Qt modal window exists, clicks the main
  // window's button, and asks the main window to close.
  QTimer::singleShot(50, [&] {
    modal = QGuiApplication::modalWindow() != nullptr;
    QTest::mouseClick(root->findChild<QAbstractButton*>("BtnDeletedRecovery"), Qt::LeftButton);
    // close() returns false when the close event was refused, here by OnCloseRequest.
    kept_open = !root->close() && root->isVisible();
  });
  // RunModal returns the code passed to Close; the attach callback gives the main handler the work
  // window to close.
  int code = host.RunModal("ScanProcessWnd", &window, 450, 250, work,
                           [&](ui::IWindow& w) { main.work = &w; });
  EXPECT_EQ(code, ui::kEndCancelled);
  EXPECT_FALSE(modal);
  EXPECT_EQ(main.close_requests, 1);
  EXPECT_TRUE(kept_open);
  // No click of the main window reached its handler while the work window ran.
  for (const ui::Event& event : main.events) EXPECT_NE(event.control, "BtnDeletedRecovery");
  // Once the work window has gone the main window takes clicks again.
  QTest::mouseClick(root->findChild<QAbstractButton*>("BtnDeletedRecovery"), Qt::LeftButton);
  // Once the work window is gone, clicks reach the main window's handler again.
  ASSERT_FALSE(main.events.empty());
  EXPECT_EQ(main.events.back().control, "BtnDeletedRecovery");
}

// The image window on Qt: its labels during the copy, a picture of it for the documentation
// (into KELDRIN_SCREENSHOT_DIR when set), and the window manager's close asking before it stops.
TEST(QtLayoutsTest, TheImageWindowShowsTheCopyAndStopsOnClose) {
  LanguageTable::ResetShared(std::string(KELDRIN_SOURCE_DIR) + "/gui/");
  QTemporaryDir temp(QDir::tempPath() + "/keldrin-image-XXXXXX");
  ASSERT_TRUE(temp.isValid());
  const std::string output = (temp.path() + "/Physical Disk 2.img").toStdString();
  // The picture goes to the temporary folder unless KELDRIN_SCREENSHOT_DIR names another.
  QString shot = qEnvironmentVariable("KELDRIN_SCREENSHOT_DIR", temp.path()) + "/create-image.png";

  // A card of 32 chunks whose sector 3 is unreadable; the copy goes around it.
  std::vector<uint8_t> bytes(4096 * 512, 0x5a);
  // 4096 sectors of 512 bytes, all holding the same byte.
  SectorSource card = MemorySource(bytes);
  // The shared pointer's empty deleter leaves the backend owned by card, which outlives faulty;
  // the range marks sector 3 unreadable.
  SectorSource faulty = FaultySource(
      std::shared_ptr<SectorBackend>(card.backend(), [](SectorBackend*) {}), {{3 * 512, 512}});
  // The copier needs the window, which is built after it, so it is given this pointer and the
  // pointer is set once the window exists.
  ui::CCreateImageProcessWnd* wnd = nullptr;
  std::atomic<bool> paused{false};
  ui::ImageCopier copier = testing::CopyPausingAtFortyPercent(faulty, wnd, paused);
  QtHost host;
  // The program's style sheet is applied to the whole application so the picture shows its real
  // look; it is cleared again at the end.
  qApp->setStyleSheet(StyleSheet());  // the program's look, for the picture
  ui::CCreateImageProcessWnd image_wnd(host, {"card", 0, 0, output, true, {}}, copier);
  wnd = &image_wnd;

  std::map<std::string, std::string> seen;
  bool saved = false;
  QTimer watch;
  // Polls every 10 ms and acts only once, when the copy has paused, a dialog is modal and nothing
  // has been read yet.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!paused || dialog == nullptr || !seen.empty()) return;
    QApplication::processEvents();  // the report that paused the copy
    for (const char* name : {"title", "stage", "percent", "time", "sectors", "unreadable"}) {
      seen[name] = dialog->findChild<QLabel*>(name)->text().toStdString();
    }
    seen["progress"] = std::to_string(dialog->findChild<QProgressBar*>("progress")->value());
    // grab renders the dialog into an image, saved to shot.
    saved = dialog->grab().save(shot);
    // The question that the close brings up is answered "yes".
    QTimer::singleShot(50, [] {
      QWidget* question = QApplication::activeModalWidget();
      if (question != nullptr) question->findChild<QAbstractButton*>("okbtn")->click();
    });
    dialog->close();
  });
  watch.start(10);
  int code =
      host.RunModal("CreateImageProcessWnd", nullptr, ui::kImageWindowWidth, ui::kImageWindowHeight,
                    image_wnd, [&](ui::IWindow& w) { image_wnd.Attach(w); });
  // Waits for the copy to finish before its status is checked.
  image_wnd.Join();
  watch.stop();
  EXPECT_EQ(code, ui::kEndCancelled);
  EXPECT_EQ(image_wnd.Status(), CancelCode);
  EXPECT_EQ(seen["title"], "Creating an image file");
  EXPECT_EQ(seen["stage"], "Copying the medium into the image file... " + output);
  EXPECT_EQ(seen["percent"], "40%");
  EXPECT_EQ(seen["progress"], "40");
  EXPECT_EQ(seen["sectors"], "Sectors: 1,664 / 4,096");
  EXPECT_EQ(seen["unreadable"], "Unreadable sectors so far: 1");
  EXPECT_TRUE(saved);
  // Clears the style sheet so later tests run on Qt's default look.
  qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace keldrin::gui

// The offscreen platform is used only when no platform is set, so a developer can still choose a
// real display.
int main(int argc, char** argv) {
  // Test discovery runs this program at build time, where there may be no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Window settings go to a folder of the tests' own, not the user's.
  QTemporaryDir config;
  qputenv("KELDRIN_CONFIG_HOME", config.path().toUtf8());
  // The QApplication must exist before any test creates widgets or timers.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
