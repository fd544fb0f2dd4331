// keldrin-gui: the desktop program. One instance per user; image files named on the command
// line are loaded into the media list.
#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScreen>
#include <QTimer>

#include "app/startup.h"
#include "core/scan_history_index.h"
#include "gui/images.h"
#include "gui/qt_window.h"
#include "platform/desktop.h"
#include "ui/main_wnd.h"
#include "ui/message_box.h"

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("Norvenda Keldrin");
  app.setStyleSheet(gui::StyleSheet());
  app.setWindowIcon(QIcon(gui::SkinImage("drive_usb.png", QSize(64, 64))));

  QStringList args = app.arguments();
  QString shots;
  QStringList images;
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--screenshots" && i + 1 < args.size())
      shots = args[++i];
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
  ui::MediaServices media;
  ui::WorkflowWindows workflow;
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

  // The kernel's disks are polled; a change starts the window's 5-second refresh.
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
  poll.start(2000);

  root->resize(800, 500);
  if (QScreen* screen = app.primaryScreen()) {
    root->move(screen->availableGeometry().center() - root->rect().center());
  }
  root->show();
  int result = 0;
  if (!shots.isEmpty()) {
    QApplication::processEvents();
    SavePageShots(root, window, shots);
  } else {
    result = app.exec();
  }
  delete root;
  CleanUpAtExit(ScanHistoryIndex::Get().ScanLogFolder());
  return result;
}
