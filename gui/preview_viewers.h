// The preview's pictures on Qt: Qt's image readers decode pictures, Poppler renders page 1 of
// a PDF, and the preview box (a rich-text view) shows the result scaled to its width.
#pragma once

#include <QImage>
#include <mutex>
#include <string>

#include "ui/preview.h"

namespace keldrin::gui {

class QtPreviewViewers : public ui::PreviewViewers {
 public:
  bool RenderPdfPage(const std::string& pdf, std::string& picture) override;
  bool LoadPicture(const std::string& path) override;
  void ShowPicture(ui::IWindow& window, const std::string& box,
                   const std::string& caption) override;
  void SetPictureFit(ui::IWindow& window, const std::string& box, bool fit) override;
  void ShowRaw(ui::IWindow& window, const std::string& box, const std::string& text) override;

  // The picture loaded last (for the tests).
  QImage Loaded() const;

 private:
  mutable std::mutex mutex_;
  QImage loaded_;
  int shown_ = 0;  // names the box's image resources apart
};

}  // namespace keldrin::gui
