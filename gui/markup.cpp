#include "gui/markup.h"

#include <QColor>
#include <QStringList>

#include "gui/qt_window.h"

namespace keldrin::gui {
namespace {

// The toolkit's fonts by number, on the desktop's font: 4 and 5 are the list fonts, 7 a larger
// bold one, 45 a grey one for unnamed space.
QString FontStyle(int font) {
  switch (font) {
    case 5:
      return "font-weight:600;";
    case 7:
      return "font-size:large;font-weight:700;";
    case 45:
      return "color:#8a8f98;";
    default:  // the desktop's font
      return "";
  }
}

}  // namespace

QString MarkupToHtml(const QString& markup, QString (*image_url)(const QString& file)) {
  QString html;
  int open_spans = 0;
  for (qsizetype i = 0; i < markup.size(); ++i) {
    QChar c = markup[i];
    qsizetype close = c == '{' ? markup.indexOf('}', i) : -1;
    if (close < 0) {
      html += QString(c).toHtmlEscaped();
      continue;
    }
    QString tag = markup.mid(i + 1, close - i - 1);
    QStringList parts = tag.split(' ', Qt::SkipEmptyParts);
    i = close;
    if (parts.isEmpty()) continue;
    const QString& head = parts[0];
    if (head == "f" && parts.size() > 1) {
      html += "<span style=\"" + FontStyle(parts[1].toInt()) + "\">";
      ++open_spans;
    } else if (head == "c" && parts.size() > 1) {
      QColor colour(parts[1]);
      QString value = colour.isValid() && ReadableColour(colour) != colour
                          ? ReadableColour(colour).name()
                          : parts[1].toHtmlEscaped();
      html += "<span style=\"color:" + value + ";\">";
      ++open_spans;
    } else if (head.startsWith('/')) {
      if (open_spans > 0) {
        html += "</span>";
        --open_spans;
      }
    } else if (head == "x" && parts.size() > 1) {
      // Non-breaking spaces keep the gap; a space is about four pixels wide at this size.
      int pixels = qBound(0, parts[1].toInt(), 200);
      html += QString("&nbsp;").repeated((pixels + 3) / 4);
    } else if (head == "i" && parts.size() > 1) {
      html += "<img src=\"" + image_url(parts[1]).toHtmlEscaped() +
              "\" width=\"22\" height=\"22\" style=\"vertical-align:middle\">";
    } else {
      html += ("{" + tag + "}").toHtmlEscaped();
    }
  }
  while (open_spans-- > 0) html += "</span>";
  return html;
}

}  // namespace keldrin::gui
