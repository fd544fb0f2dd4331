/*
 * Decodes pictures and renders the first page of a PDF for the preview, then shows the decoded
 * picture in a named rich-text box. LoadPicture keeps its result in loaded_ under the mutex, and
 * ShowPicture reads that copy and hands it to a PictureFit object owned by the box, which redraws
 * the picture whenever the box's viewport changes size. SetPictureFit stores a fit flag on the box
 * and redraws the fits already there. ShowRaw puts text in the box through the window's control,
 * which also drops the fit, and then switches the box to a fixed-pitch font.
 */
#include "gui/preview_viewers.h"

#include <poppler-qt6.h>

#include <QBuffer>
#include <QEvent>
#include <QFontDatabase>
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

// Any window that is not a QtWindow, a missing root, or a name that is not a QTextEdit gives null,
// and every caller then returns without doing anything. The root is compared first because
// findChild searches only its descendants.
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
  // A 200-point-wide page gives 72 * 800 / 200 = 288 dpi, so the image comes out 800 pixels wide;
  // the clamp keeps very small or very large pages from giving extreme resolutions.
  double dpi = std::clamp(72.0 * kPageWidth / points.width(), 10.0, 300.0);
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  QImage image = page->renderToImage(dpi, dpi);
  if (image.isNull()) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The page is returned as PNG bytes in picture; nothing is written to disk here.
  if (!image.save(&buffer, "PNG")) return false;
  picture.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

bool QtPreviewViewers::LoadPicture(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  // size() reads only the header. When it is known and the longer side exceeds 2048, decoding is
  // scaled down, so 8000x6000 becomes 2048x1536; an unknown size is decoded whole.
  QSize size = reader.size();
  if (size.isValid() && std::max(size.width(), size.height()) > kLargestSide) {
    reader.setScaledSize(size.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  // A picture counts as failed only when both sides are 2 pixels or less, so 1x100 still passes;
  // on failure loaded_ is cleared, and ShowPicture then shows nothing.
  bool ok = !image.isNull() && (image.width() > 2 || image.height() > 2);
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = ok ? image : QImage();
  return ok;
}

QImage QtPreviewViewers::Loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

namespace {

// Marks PictureFit objects among a box's direct children, so ShowPicture, SetPictureFit and
// QtControl::ApplyText can find them by this name.
constexpr const char* kFitName = "keldrin-picture-fit";
// The box's property that says whether its picture is fitted (unset: fitted).
constexpr const char* kFitProperty = "keldrinPictureFit";

// Keeps a shown picture fitted to its box: drawn again whenever the box changes size, as large
// as the box allows with its aspect kept, in the screen's own pixels on high-DPI screens.
class PictureFit : public QObject {
 public:
  // Parented to the box, so it is deleted with it; it watches the viewport because the viewport's
  // size is what the picture is fitted to.
  PictureFit(QTextEdit* edit, QImage image, QString caption, int serial)
      : QObject(edit),
        edit_(edit),
        image_(std::move(image)),
        caption_(std::move(caption)),
        serial_(serial) {
    setObjectName(kFitName);
    edit->viewport()->installEventFilter(this);
  }

  void Draw() {
    if (drawing_) return;  // a scroll bar coming or going resizes the box while it is drawn
    drawing_ = true;
    QWidget* view = edit_->viewport();
    // Room is the viewport less both document margins, 4 more pixels and two lines for the
    // caption, at least 32 each way. A 600x400 viewport with a margin of 4 and 17-pixel lines
    // leaves 588x354, so an 800x400 page is shown at 588x294.
    int margin = 2 * static_cast<int>(edit_->document()->documentMargin()) + 4;
    int line = edit_->fontMetrics().lineSpacing();
    QSize room(std::max(view->width() - margin, 32),
               std::max(view->height() - margin - 2 * line, 32));
    QSize shown = image_.size();
    // An unset property counts as fitted. Fitting only shrinks: a picture smaller than the room
    // keeps its own size.
    bool fit = edit_->property(kFitProperty).toBool() || !edit_->property(kFitProperty).isValid();
    if (fit && (shown.width() > room.width() || shown.height() > room.height())) {
      shown = shown.scaled(room, Qt::KeepAspectRatio);
    }
    qreal ratio = edit_->devicePixelRatioF();
    // Scaled in device pixels and tagged with the ratio, so it fills the logical size shown with
    // the screen's full resolution.
    QImage pixels = image_.scaled(shown * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixels.setDevicePixelRatio(ratio);
    edit_->clear();
    // The serial and the size go into the resource name, so each picture and each size it is drawn
    // at is registered under a name of its own.
    QUrl name(QString("keldrin-preview://picture/%1/%2x%3")
                  .arg(serial_)
                  .arg(shown.width())
                  .arg(shown.height()));
    edit_->document()->addResource(QTextDocument::ImageResource, name, pixels);
    QTextCursor cursor(edit_->document());
    QTextImageFormat format;
    format.setName(name.toString());
    format.setWidth(shown.width());
    format.setHeight(shown.height());
    cursor.insertImage(format);
    cursor.insertText("\n" + caption_);
    // Recording the drawn size lets the filter skip resize events that leave the viewport at the
    // size already drawn.
    drawn_ = view->size();
    drawing_ = false;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only resizes that change the size trigger a redraw; the event still goes on to the viewport.
    if (event->type() == QEvent::Resize && edit_->viewport()->size() != drawn_) Draw();
    return QObject::eventFilter(watched, event);
  }

 private:
  QTextEdit* edit_;
  QImage image_;
  QString caption_;
  int serial_;
  QSize drawn_;
  bool drawing_ = false;
};

}  // namespace

void QtPreviewViewers::ShowPicture(ui::IWindow& window, const std::string& box,
                                   const std::string& caption) {
  QTextEdit* edit = BoxOf(window, box);
  QImage image = Loaded();
  if (edit == nullptr || image.isNull()) return;
  // One fit per box: the last picture shown is the one that follows the box's size.
  for (QObject* old : edit->findChildren<QObject*>(kFitName, Qt::FindDirectChildrenOnly)) {
    edit->viewport()->removeEventFilter(old);
    old->setObjectName(QString());
    old->deleteLater();
  }
  // Brings back the box's own font after a raw view's fixed one.
  edit->document()->setDefaultFont(edit->font());
  auto* fit = new PictureFit(edit, image, QString::fromStdString(caption), ++shown_);
  fit->Draw();
}

void QtPreviewViewers::SetPictureFit(ui::IWindow& window, const std::string& box, bool fit) {
  QTextEdit* edit = BoxOf(window, box);
  if (edit == nullptr) return;
  edit->setProperty(kFitProperty, fit);
  for (QObject* child : edit->findChildren<QObject*>(kFitName, Qt::FindDirectChildrenOnly)) {
    // The cast assumes every child carrying kFitName is a PictureFit, as ShowPicture creates them.
    static_cast<PictureFit*>(child)->Draw();
  }
}

void QtPreviewViewers::ShowRaw(ui::IWindow& window, const std::string& box,
                               const std::string& text) {
  QTextEdit* edit = BoxOf(window, box);
  if (edit == nullptr) return;
  if (ui::IControl* control = window.Find(box)) control->SetText(text);  // ends a picture's fit
  // Set after SetText, because the control's ApplyText resets the box's default font to its own.
  edit->document()->setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

}  // namespace keldrin::gui
