/*
 * Paints the skin's images with QPainter, so no image files are needed. Draw picks a shape helper
 * by exact file name, SkinImage paints it onto a transparent pixmap of the asked size, and
 * SkinImagePath saves that pixmap once as a PNG for code that loads images by path. ParseImageSpec
 * splits an image spec into the file name and an optional target rectangle.
 */
#include "gui/images.h"

#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace keldrin::gui {
namespace {

// Shared by drives, step logos and banners, so each step keeps one colour across its images.
const QColor kBlue(0x00, 0x89, 0xBE);
const QColor kOrange(0xE4, 0x71, 0x00);
const QColor kGreen(0x31, 0x6D, 0x1E);

// Every coordinate is a fraction of r, so the drawing scales with the pixmap; the green dot is a
// light near the right end, and usb adds a grey plug sticking out to the left.
void DrawDrive(QPainter& p, const QRectF& r, const QColor& body, bool usb) {
  QRectF box(r.left() + r.width() * 0.08, r.top() + r.height() * 0.3, r.width() * 0.84,
             r.height() * 0.45);
  p.setPen(QPen(body.darker(140), 1.2));
  p.setBrush(body);
  p.drawRoundedRect(box, 3, 3);
  p.setBrush(QColor(0x7C, 0xE0, 0x6A));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(box.right() - box.height() * 0.4, box.center().y()), box.height() * 0.13,
                box.height() * 0.13);
  if (usb) {
    p.setBrush(QColor(0xC8, 0xCD, 0xD4));
    p.drawRect(QRectF(box.left() - r.width() * 0.06, box.top() + box.height() * 0.25,
                      r.width() * 0.07, box.height() * 0.5));
  }
}

// A sheet with its top-right corner cut off, the cut being 30% of the sheet's width; in a 24x24
// square the sheet is 14.4 wide and the cut 4.32.
void DrawImageFile(QPainter& p, const QRectF& r, const QColor& accent) {
  QRectF page(r.left() + r.width() * 0.2, r.top() + r.height() * 0.08, r.width() * 0.6,
              r.height() * 0.84);
  QPainterPath path;
  double fold = page.width() * 0.3;
  path.moveTo(page.topLeft());
  path.lineTo(page.right() - fold, page.top());
  path.lineTo(page.right(), page.top() + fold);
  path.lineTo(page.bottomRight());
  path.lineTo(page.bottomLeft());
  path.closeSubpath();
  p.setPen(QPen(accent.darker(130), 1.2));
  p.setBrush(Qt::white);
  p.drawPath(path);
  p.setBrush(accent);
  p.setPen(Qt::NoPen);
  p.drawEllipse(page.center() + QPointF(0, page.height() * 0.12), page.width() * 0.28,
                page.width() * 0.28);
  p.setBrush(Qt::white);
  p.drawEllipse(page.center() + QPointF(0, page.height() * 0.12), page.width() * 0.07,
                page.width() * 0.07);
}

// The lens sits at 42% of the square with a radius of 26% of its width; the handle starts on the
// diagonal just outside the rim (0.72 of the radius on each axis) and runs to 10% short of the
// bottom-right corner.
void DrawMagnifier(QPainter& p, const QRectF& r, const QColor& colour) {
  p.setPen(QPen(colour, r.width() * 0.09, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  QPointF centre(r.left() + r.width() * 0.42, r.top() + r.height() * 0.42);
  double radius = r.width() * 0.26;
  p.drawEllipse(centre, radius, radius);
  p.drawLine(centre + QPointF(radius * 0.72, radius * 0.72),
             QPointF(r.right() - r.width() * 0.1, r.bottom() - r.height() * 0.1));
}

// An open box of three sides, with an arrow pointing down into it.
void DrawArrowIntoBox(QPainter& p, const QRectF& r, const QColor& colour) {
  p.setPen(QPen(colour, r.width() * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.55),
                            QPointF(r.left() + r.width() * 0.15, r.bottom() - r.height() * 0.12),
                            QPointF(r.right() - r.width() * 0.15, r.bottom() - r.height() * 0.12),
                            QPointF(r.right() - r.width() * 0.15, r.top() + r.height() * 0.55)}));
  QPointF top(r.center().x(), r.top() + r.height() * 0.1);
  QPointF tip(r.center().x(), r.top() + r.height() * 0.62);
  p.drawLine(top, tip);
  p.drawLine(tip, tip + QPointF(-r.width() * 0.14, -r.height() * 0.14));
  p.drawLine(tip, tip + QPointF(r.width() * 0.14, -r.height() * 0.14));
}

// A tint of the step's colour fading into the palette's surface, light or dark.
void DrawBanner(QPainter& p, const QRectF& r, const QColor& colour) {
  // Below a lightness of 128 the surface counts as dark and takes a slightly weaker tint.
  QColor surface = QGuiApplication::palette().color(QPalette::Base);
  bool dark = surface.lightness() < 128;
  // Linear blend per channel: t = 0 gives the surface, t = 1 the step's colour.
  auto mix = [&](double t) {
    return QColor::fromRgbF(surface.redF() + (colour.redF() - surface.redF()) * t,
                            surface.greenF() + (colour.greenF() - surface.greenF()) * t,
                            surface.blueF() + (colour.blueF() - surface.blueF()) * t);
  };
  QLinearGradient gradient(r.topLeft(), r.topRight());
  gradient.setColorAt(0, mix(dark ? 0.3 : 0.35));
  gradient.setColorAt(1, surface);
  p.fillRect(r, gradient);
  // A solid 3-pixel bar in the full colour along the bottom edge.
  p.fillRect(QRectF(r.left(), r.bottom() - 3, r.width(), 3), colour);
}

// The file list's icons: a sheet in the colour of the file's kind, with a red corner when the
// content check failed.
void DrawFileIcon(QPainter& p, const QString& file, const QRectF& r) {
  // mid(9) drops the "FileIcon/" prefix, and section keeps what comes before the first dot:
  // "FileIcon/image_error.png" gives "image_error", which sets error and chops back to "image".
  QString kind = file.mid(9).section('.', 0, 0);
  bool error = kind.endsWith("_error");
  if (error) kind.chop(6);
  static const QHash<QString, QColor> colours = {
      {"folder", QColor(0xE8, 0xB3, 0x3A)}, {"image", QColor(0x3A, 0x9D, 0x5D)},
      {"music", QColor(0x8E, 0x5B, 0xC9)},  {"doc", QColor(0x2F, 0x6F, 0xD0)},
      {"video", QColor(0xD0, 0x5A, 0x2F)},  {"zip", QColor(0x8A, 0x6D, 0x3B)},
      {"exe", QColor(0x55, 0x5F, 0x6B)}};
  // Kinds missing from the table get a neutral grey sheet.
  QColor colour = colours.value(kind, QColor(0x9A, 0xA3, 0xAD));
  QRectF sheet = r.adjusted(r.width() * 0.2, r.height() * 0.1, -r.width() * 0.2, -r.height() * 0.1);
  p.setPen(QPen(colour.darker(130), 1));
  p.setBrush(colour);
  p.drawRoundedRect(sheet, 2, 2);
  if (error) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD0, 0x3B, 0x2F));
    // The red dot is centred on the sheet's bottom-right corner, so part of it lies outside the
    // sheet.
    p.drawEllipse(QPointF(sheet.right(), sheet.bottom()), r.width() * 0.18, r.width() * 0.18);
  }
}

// Names are matched exactly, and any name not listed falls through to the neutral rounded square
// at the end.
void Draw(QPainter& p, const QString& file, const QRectF& r) {
  if (file.startsWith("FileIcon/")) {
    DrawFileIcon(p, file, r);
  } else if (file == "drive_usb.png" || file == "removable_drive.png") {
    DrawDrive(p, r, kBlue, true);
  } else if (file == "drive.png") {
    DrawDrive(p, r, QColor(0x6B, 0x75, 0x80), false);
  } else if (file == "image_file.png" || file == "image_files.png") {
    DrawImageFile(p, r, kOrange);
  } else if (file == "btn_scan.png" || file == "scan_files.png") {
    // The button's magnifier is white, to stand on the button's own fill; the step image's is
    // blue.
    DrawMagnifier(p, r, file == "btn_scan.png" ? QColor(Qt::white) : kBlue);
  } else if (file == "btn_create_image.png") {
    DrawImageFile(p, r, QColor(Qt::white).darker(110));
  } else if (file == "advance_scan.png") {
    DrawMagnifier(p, r, kOrange);
  } else if (file == "recover_file.png") {
    DrawArrowIntoBox(p, r, kGreen);
  } else if (file == "banner_bg.png") {
    DrawBanner(p, r, kBlue);
  } else if (file == "banner_bg2.png") {
    DrawBanner(p, r, kOrange);
  } else if (file == "banner_bg1.png") {
    DrawBanner(p, r, kGreen);
  } else if (file == "tick.png" || file == "dash.png") {
    // The marks of a ticked and a partly ticked check box, white on its accent fill.
    p.setPen(QPen(Qt::white, r.width() * 0.14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // These points leave out r.left() and r.top(), so they are right only for a rectangle at the
    // origin, which is what SkinImage passes.
    if (file == "tick.png") {
      QPolygonF mark;
      mark << QPointF(r.width() * 0.2, r.height() * 0.52)
           << QPointF(r.width() * 0.42, r.height() * 0.74)
           << QPointF(r.width() * 0.8, r.height() * 0.28);
      p.drawPolyline(mark);
    } else {
      p.drawLine(QPointF(r.width() * 0.25, r.center().y()),
                 QPointF(r.width() * 0.75, r.center().y()));
    }
  } else if (file == "point.png") {
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(r.center(), r.width() * 0.22, r.width() * 0.22);
  } else if (file == "error.png" || file == "warning.png" || file == "information.png" ||
             file == "question.png" || file == "confirm.png") {
    // Only error and warning have colours of their own; information, question and confirm are
    // blue, and question and confirm both show "?".
    QColor colour = file == "error.png"     ? QColor(0xD0, 0x3B, 0x2F)
                    : file == "warning.png" ? kOrange
                                            : kBlue;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(r.adjusted(2, 2, -2, -2));
    p.setPen(QPen(Qt::white));
    QFont font = p.font();
    font.setBold(true);
    // The mark's height is tied to the image: 60% of it, so a 24-pixel icon draws a 14-pixel
    // glyph.
    font.setPixelSize(static_cast<int>(r.height() * 0.6));
    p.setFont(font);
    QString mark = file == "error.png"         ? "×"
                   : file == "warning.png"     ? "!"
                   : file == "information.png" ? "i"
                                               : "?";
    p.drawText(r, Qt::AlignCenter, mark);
  } else {
    p.setPen(QPen(QColor(0x9A, 0xA3, 0xAD), 1));
    p.setBrush(QColor(0xE6, 0xEA, 0xEE));
    p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 3, 3);
  }
}

}  // namespace

// With no file='...' in the spec, the whole trimmed spec is the file name. dest lists left, top,
// right and bottom, so dest='28,0,50,24' gives QRect(28, 0, 22, 24); a rectangle with no width or
// height is dropped, leaving dest empty.
ImageSpec ParseImageSpec(const QString& spec) {
  ImageSpec out;
  static const QRegularExpression file_re("file='([^']*)'");
  static const QRegularExpression dest_re("dest='(\\d+),(\\d+),(\\d+),(\\d+)'");
  QRegularExpressionMatch file = file_re.match(spec);
  out.file = file.hasMatch() ? file.captured(1) : spec.trimmed();
  QRegularExpressionMatch dest = dest_re.match(spec);
  if (dest.hasMatch()) {
    int l = dest.captured(1).toInt(), t = dest.captured(2).toInt();
    int r = dest.captured(3).toInt(), b = dest.captured(4).toInt();
    if (r > l && b > t) out.dest = QRect(l, t, r - l, b - t);
  }
  return out;
}

QPixmap SkinImage(const QString& file, QSize size) {
  // An invalid or empty size falls back to 24x24.
  if (!size.isValid() || size.isEmpty()) size = QSize(24, 24);
  QPixmap pixmap(size);
  // The transparent fill lets the background show through wherever the helper drew nothing.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  Draw(painter, file, QRectF(0, 0, size.width(), size.height()));
  return pixmap;
}

QString SkinImagePath(const QString& file, QSize size) {
  // Both statics last for the whole run, and the QTemporaryDir deletes its folder when it is
  // destroyed at program exit.
  static QTemporaryDir folder;
  static QHash<QString, QString> written;
  // The key holds both name and size, so the same image at two sizes makes two files, for example
  // "FileIcon/doc.png@44x44".
  QString key = file + QString("@%1x%2").arg(size.width()).arg(size.height());
  auto it = written.find(key);
  if (it != written.end()) return *it;
  // Slashes become underscores so every file lands in the one folder: "FileIcon/doc.png" at 44x44
  // becomes "FileIcon_doc_44x44.png".
  QString name = QString(file).replace('/', '_');
  if (name.endsWith(".png")) name.chop(4);
  QString path = folder.filePath(name + key.mid(file.size()).replace('@', '_') + ".png");
  SkinImage(file, size).save(path, "PNG");
  // Later calls return the stored path without drawing again, so a banner keeps the palette it had
  // when it was first written.
  written.insert(key, path);
  return path;
}

}  // namespace keldrin::gui
