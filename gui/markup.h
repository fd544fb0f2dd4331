// The small markup of list rows and step texts ("{f N}", "{x N}", "{i file n m}", "{c #colour}"
// and their closers) as Qt rich text.
#pragma once

#include <QString>

namespace keldrin::gui {

// image_url maps an image file name of "{i ...}" to the URL the rich text loads it from.
QString MarkupToHtml(const QString& markup, QString (*image_url)(const QString& file));

}  // namespace keldrin::gui
