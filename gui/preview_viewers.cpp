#include "gui/preview_viewers.h"

#include <poppler-qt6.h>

#include <QBuffer>
#include <QImageReader>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <algorithm>
#include <memory>

#include "gui/qt_window.h"

namespace keldrin::gui {
namespace {

// Pictures are decoded no bigger than this: the box is far smaller, and a camera's 50
// megapixels decoded whole would cost memory and time for nothing.
constexpr int kLargestSide = 2048;
// Page 1 is rendered about this many pixels wide.
constexpr double kPageWidth = 800.0;

QTextEdit* BoxOf(ui::IWindow& window, const std::string& box) {
  auto* qt = dynamic_cast<QtWindow*>(&window);
  if (qt == nullptr || qt->Root() == nullptr) return nullptr;
  QString name = QString::fromStdString(box);
  if (qt->Root()->objectName() == name) return qobject_cast<QTextEdit*>(qt->Root());
  return qt->Root()->findChild<QTextEdit*>(name);
}

}  // namespace

bool QtPreviewViewers::RenderPdfPage(const std::string& pdf, std::string& picture) {
  std::unique_ptr<Poppler::Document> document =
      Poppler::Document::load(QString::fromStdString(pdf));
  if (!document || document->isLocked() || document->numPages() < 1) return false;
  std::unique_ptr<Poppler::Page> page = document->page(0);
  if (!page) return false;
  QSizeF points = page->pageSizeF();
  if (points.width() <= 0 || points.height() <= 0) return false;
  double dpi = std::clamp(72.0 * kPageWidth / points.width(), 10.0, 300.0);
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  QImage image = page->renderToImage(dpi, dpi);
  if (image.isNull()) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return false;
  picture.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

bool QtPreviewViewers::LoadPicture(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (size.isValid() && std::max(size.width(), size.height()) > kLargestSide) {
    reader.setScaledSize(size.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  bool ok = !image.isNull() && (image.width() > 2 || image.height() > 2);
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = ok ? image : QImage();
  return ok;
}

QImage QtPreviewViewers::Loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

void QtPreviewViewers::ShowPicture(ui::IWindow& window, const std::string& box,
                                   const std::string& caption) {
  QTextEdit* edit = BoxOf(window, box);
  QImage image = Loaded();
  if (edit == nullptr || image.isNull()) return;
  int room = edit->viewport()->width() - 2 * static_cast<int>(edit->document()->documentMargin()) -
             edit->verticalScrollBar()->sizeHint().width();
  room = std::max(room, 32);
  if (image.width() > room) image = image.scaledToWidth(room, Qt::SmoothTransformation);
  edit->clear();
  QUrl name(QString("keldrin-preview://picture/%1").arg(++shown_));
  edit->document()->addResource(QTextDocument::ImageResource, name, image);
  QTextCursor cursor(edit->document());
  QTextImageFormat format;
  format.setName(name.toString());
  format.setWidth(image.width());
  format.setHeight(image.height());
  cursor.insertImage(format);
  cursor.insertText("\n" + QString::fromStdString(caption));
}

}  // namespace keldrin::gui
