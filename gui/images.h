// The skin's images, drawn by the program itself: drives, image files, the step logos, banners
// and the marker of the current language. Each is asked for by its file name in an image spec
// ("file='drive_usb.png' dest='28,0,50,24'").
#pragma once

#include <QPixmap>
#include <QString>

namespace keldrin::gui {

struct ImageSpec {
  QString file;
  QRect dest;  // empty when the markup gives none
};
ImageSpec ParseImageSpec(const QString& spec);

// The image of that name at the given size (a neutral square for an unknown name).
QPixmap SkinImage(const QString& file, QSize size);
// A file holding the image, for rich text and style sheets that load images by path. Written
// once per run and size into
// a private temporary folder.
QString SkinImagePath(const QString& file, QSize size = QSize(44, 44));

}  // namespace keldrin::gui
