// keldrin-gui: the desktop program. One instance per user; image files named on the command
// line are loaded into the media list.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/program_scan_context.h"
#include "app/startup.h"
#include "gui/device_watch.h"
#include "gui/images.h"
#include "gui/preview_viewers.h"
#include "gui/qt_window.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"
#include "ui/workflow.h"

using namespace keldrin;

namespace {

// Asks the running instance to bring its window up; false when it does not answer.
bool RaiseRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(InstanceSocketName()));
  if (!socket.waitForConnected(1000)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(1000);
  return true;
}

// Writes one picture per page into folder (for the documentation) and returns.
void SavePageShots(QWidget* root, ui::IWindow& window, const QString& folder) {
  static const char* tabs[] = {nullptr, "TabScan", "TabFileType", "TabRecover"};
  QDir().mkpath(folder);
  for (int page = 0; page < 4; ++page) {
    if (page == 1) window.Find("BtnStart")->SetEnabled(true);
    auto* handler = dynamic_cast<gui::QtWindow*>(&window);
    if (page == 0)
      handler->Send({"click", "BtnPrev", -1, 0});
    else
      handler->Send({"selectchanged", tabs[page], -1, 0});
    if (page == 0) handler->Send({"click", "BtnPrev", -1, 0});
    QApplication::processEvents();
    root->grab().save(folder + QString("/page%1.png").arg(page));
  }
}

// Waits, serving events, until done() holds; false after timeout_ms.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  return true;
}

// Clicks name once in whichever window shows it, whenever it is shown.
void AutoClick(const QString& name) {
  auto* timer = new QTimer(qApp);
  auto clicked = std::make_shared<QList<QPointer<QAbstractButton>>>();
  QObject::connect(timer, &QTimer::timeout, [name, clicked] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* button = top->findChild<QAbstractButton*>(name);
      if (button == nullptr || !top->isVisible() || !button->isVisible()) continue;
      if (clicked->contains(button)) continue;
      clicked->append(button);
      // What the window said is part of the run's record.
      QWidget* window = button->window();
      auto* message = window->findChild<QLabel*>("message");
      std::printf("clicked %s in %s%s%s\n", qPrintable(name), qPrintable(window->objectName()),
                  message != nullptr ? ": " : "",
                  message != nullptr ? qPrintable(message->text()) : "");
      std::fflush(stdout);
      button->click();
    }
  });
  timer->start(100);
}

// Closes the main window, as its title bar's close button would, once a window named name shows
// (and its progress has reached percent).
void CloseMainOver(QWidget* root, const QString& name, int percent) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [root, name, percent, timer] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() != name || !top->isVisible()) continue;
      auto* progress = top->findChild<QProgressBar*>("progress");
      if (percent > 0 && (progress == nullptr || progress->value() < percent)) continue;
      timer->stop();
      std::printf("closing the main window over %s\n", qPrintable(name));
      std::fflush(stdout);
      if (QWindow* handle = root->windowHandle())
        handle->close();
      else
        root->close();
      return;
    }
  });
  timer->start(5);
}

// A real mouse click on the check box of an item of a tree, as the user's would arrive.
bool ClickCheckBox(QTreeWidget* tree, QTreeWidgetItem* item) {
  if (tree == nullptr || item == nullptr) return false;
  tree->scrollToItem(item);
  QStyleOptionViewItem option;
  option.initFrom(tree);
  option.rect = tree->visualItemRect(item);
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  if (!item->icon(0).isNull()) option.features |= QStyleOptionViewItem::HasDecoration;
  QPoint at =
      tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree).center();
  QWidget* viewport = tree->viewport();
  QPointF global = viewport->mapToGlobal(QPointF(at));
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, QPointF(at), global, Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
  }
  return true;
}

// The scripted run of the end-to-end test: one command per line.
//   folder PATH       the next folder picker answers PATH
//   click NAME        a click on the control
//   autoclick NAME    clicks NAME in any window that shows it, from now on
//   select LIST ROW   selects a row of a list
//   check NODE        clicks the check box of a node of the type tree ("NodePhoto", "Ext_jpg")
//   tick ROW          clicks the check box of a row of the file list
//   closemain WINDOW [PERCENT]  closes the main window once WINDOW ("ScanProcessWndDialog")
//                     shows, and its progress has reached PERCENT
//   closed            fails unless the main window has closed
//   launcher PATH     "Open folder" writes the folder into PATH instead of opening it
//   page N            waits (60 s at most) until the main window shows page N
//   resize W H        resizes the main window (to its minimum size when smaller)
//   size              prints the main window's size
//   shot PATH         saves a picture of the main window
//   quit              ends the program (exit code 0; a failed wait ends it with 2)
int RunScript(const QString& path, QWidget* root, gui::QtWindow& window, ui::CMainWnd& main_wnd,
              gui::QtHost& host) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return 2;
  while (!file.atEnd()) {
    QString line = QString::fromUtf8(file.readLine()).trimmed();
    QString command = line.section(' ', 0, 0);
    QString arg = line.section(' ', 1);
    if (command == "folder") {
      host.scripted_folders.push_back(arg.toStdString());
    } else if (command == "click") {
      window.Send({"click", arg.toStdString(), -1, 0});
    } else if (command == "autoclick") {
      AutoClick(arg);
    } else if (command == "select") {
      ui::IControl* list = window.Find(arg.section(' ', 0, 0).toStdString());
      if (list != nullptr) list->SelectRow(arg.section(' ', 1).toInt());
    } else if (command == "check") {
      auto* tree = root->findChild<QTreeWidget*>("TypeTree");
      QTreeWidgetItem* node = nullptr;
      for (QTreeWidgetItemIterator it(tree); tree != nullptr && *it; ++it) {
        if ((*it)->whatsThis(0) == arg) node = *it;
      }
      if (!ClickCheckBox(tree, node)) return 3;
    } else if (command == "tick") {
      auto* list = root->findChild<QTreeWidget*>("FileList");
      if (list == nullptr || !ClickCheckBox(list, list->topLevelItem(arg.toInt()))) return 3;
    } else if (command == "closemain") {
      CloseMainOver(root, arg.section(' ', 0, 0), arg.section(' ', 1).toInt());
    } else if (command == "closed") {
      QApplication::processEvents();
      std::printf("the main window %s\n", root->isVisible() ? "is still open" : "closed");
      if (root->isVisible()) return 2;
    } else if (command == "launcher") {
      host.folder_launcher = [arg](const std::string& folder) {
        QFile record(arg);
        if (record.open(QIODevice::Append | QIODevice::Text))
          record.write(QByteArray::fromStdString(folder + "\n"));
      };
    } else if (command == "page") {
      int page = arg.toInt();
      if (!WaitFor([&] { return main_wnd.Page() == page; }, 60000)) return 2;
    } else if (command == "resize") {
      root->resize(arg.section(' ', 0, 0).toInt(), arg.section(' ', 1, 1).toInt());
    } else if (command == "size") {
      QApplication::processEvents();
      std::printf("window size %dx%d\n", root->width(), root->height());
      std::fflush(stdout);
    } else if (command == "shot") {
      QApplication::processEvents();
      root->grab().save(arg);
    } else if (command == "quit") {
      return 0;
    }
    QApplication::processEvents();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::printf(
          "Usage: keldrin-gui [--dark] [IMAGE...]\n"
          "The desktop program of Norvenda Keldrin: finds deleted and lost files on cards, disks\n"
          "and image files and copies them to a folder you choose. Sources are only ever read.\n"
          "\n"
          "  IMAGE   raw image files to add to the list of media\n"
          "  --dark  a dark palette, where the desktop hands the program none\n"
          "  --help  this text\n");
      return 0;
    }
  }
  QApplication app(argc, argv);
  app.setApplicationName("Norvenda Keldrin");
  // The desktop's palette and font, unless a dark look is asked for where the desktop gives
  // Qt none (the documentation's dark pictures).
  if (app.arguments().contains("--dark")) gui::UseDarkPalette();
  app.setStyleSheet(gui::StyleSheet());
  gui::FollowDesktopLook();
  // The installed desktop entry and icon carry this name; Wayland matches windows to it.
  QGuiApplication::setDesktopFileName("org.norvenda.Keldrin");
  app.setWindowIcon(QIcon::fromTheme("org.norvenda.Keldrin",
                                     QIcon(gui::SkinImage("drive_usb.png", QSize(64, 64)))));

  QStringList args = app.arguments();
  QString shots;
  QString script;
  QStringList images;
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--screenshots" && i + 1 < args.size())
      shots = args[++i];
    else if (args[i] == "--script" && i + 1 < args.size())
      script = args[++i];
    else if (args[i] == "--dark")
      continue;
    else
      images << args[i];
  }

  gui::QtHost host;
  platform::SingleInstanceLock lock(InstanceLockPath());
  if (!lock.Acquired()) {
    if (!RaiseRunningInstance()) {
      ui::ShowMessageBox(host, nullptr, ui::MessageBoxKind::kInformation, kAlreadyRunningText);
    }
    return 0;
  }
  QString socket_name = QString::fromStdString(InstanceSocketName());
  QLocalServer::removeServer(socket_name);
  QLocalServer server;
  server.listen(socket_name);

  QWidget* root = gui::LoadLayout("skin");
  if (root == nullptr) return 1;
  root->setAttribute(Qt::WA_DeleteOnClose, false);
  // Every page fits at the smallest size, so the window keeps its size from page to page and the
  // media list keeps room for names; measured in lines of the desktop's font.
  int line = QFontMetrics(app.font()).height();
  root->setMinimumSize(std::max(820, 50 * line), std::max(560, 34 * line));
  ui::MediaServices media;
  ui::DesktopWorkflow workflow(host);
  gui::QtPreviewViewers viewers;
  workflow.Preview().SetViewers(&viewers);
  ui::CMainWnd main_wnd(host, media, workflow);
  gui::QtWindow window(root, &main_wnd);
  main_wnd.Attach(window);
  window.Send({"windowinit", "", -1, 0});
  for (const QString& image : images)
    main_wnd.LoadImage(QDir().absoluteFilePath(image).toStdString());

  QObject::connect(&server, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* peer = server.nextPendingConnection()) peer->deleteLater();
    root->showNormal();
    root->raise();
    root->activateWindow();
  });

  // A termination request (logout, kill, Ctrl-C in the terminal) still ends the players and
  // removes the preview file. A running deep scan is not waited for: its log and position are
  // written so that a kill at any moment resumes cleanly.
  std::unique_ptr<QSocketNotifier> on_termination;
  if (int fd = platform::TerminationSignalFd(); fd >= 0) {
    on_termination = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(on_termination.get(), &QSocketNotifier::activated, [] {
      int signal_number = platform::TakeTerminationSignal();
      if (signal_number == 0) return;
      CleanUpAtExit(ProgramScanContext().ScanLogFolder());
      std::_Exit(128 + signal_number);
    });
  }

  // UDisks2 announces cards and sticks as they come and go; without it the kernel's disks are
  // polled. Either way a change starts the window's 5-second refresh.
  gui::UDisksDeviceWatch udisks;
  QObject::connect(&udisks, &gui::UDisksDeviceWatch::Arrived, [&] { main_wnd.OnDeviceArrival(); });
  QObject::connect(&udisks, &gui::UDisksDeviceWatch::Removed, [&] { main_wnd.OnDeviceRemoval(); });
  DevicePoller poller;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    switch (poller.Poll()) {
      case DeviceChange::kArrival:
        main_wnd.OnDeviceArrival();
        break;
      case DeviceChange::kRemoval:
        main_wnd.OnDeviceRemoval();
        break;
      case DeviceChange::kNone:
        break;
    }
  });
  if (!udisks.Active()) poll.start(2000);

  // The documentation's pictures show the window at the size of a common laptop screen.
  // Room for the results page's three panes, within the screen.
  QSize start = shots.isEmpty() ? QSize(1100, 720) : QSize(1280, 800);
  if (QScreen* screen = app.primaryScreen(); screen != nullptr && shots.isEmpty()) {
    start = start.boundedTo(screen->availableGeometry().size() * 9 / 10);
  }
  root->resize(start);
  if (QScreen* screen = app.primaryScreen()) {
    root->move(screen->availableGeometry().center() - root->rect().center());
  }
  root->show();
  int result = 0;
  if (!shots.isEmpty()) {
    QApplication::processEvents();
    SavePageShots(root, window, shots);
  } else if (!script.isEmpty()) {
    QApplication::processEvents();
    result = RunScript(script, root, window, main_wnd, host);
  } else {
    result = app.exec();
  }
  delete root;
  CleanUpAtExit(ProgramScanContext().ScanLogFolder());
  return result;
}
