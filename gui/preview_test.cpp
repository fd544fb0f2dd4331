// Previews in the real Qt windows on the offscreen platform: a FAT image made at test time
// holds a real JPEG, PDF, DOCX and ZIP; they are deleted, found by a scan and previewed.
#include "ui/preview.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "core/engine.h"
#include "core/file_category.h"
#include "engines/engine_factory.h"
#include "gui/preview_viewers.h"
#include "gui/qt_window.h"
#include "tests/support/files_and_tools.h"
#include "ui/main_wnd.h"
#include "ui/process_windows.h"
#include "ui/results_browser.h"

namespace keldrin::gui {
namespace {

using keldrin::testing::FreshFolder;
using keldrin::testing::HaveTools;
using keldrin::testing::Quote;
using keldrin::testing::RunIn;

// The four files, written by the tools that make them for real. The PDF is written by hand:
// one page with a filled box and a line of text, with a correct cross-reference table.
constexpr const char* kMakeFiles = R"PY(
import zipfile
pdf_objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R"
    b" /Resources << /Font << /F1 5 0 R >> >> >>",
    None,
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
stream = b"0 0 1 rg 10 10 80 80 re f BT /F1 12 Tf 100 50 Td (Keldrin) Tj ET"
pdf_objects[3] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
out = b"%PDF-1.4\n"
offsets = []
for i, body in enumerate(pdf_objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(pdf_objects) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(pdf_objects) + 1, xref)
open("PAGE.PDF", "wb").write(out)

with zipfile.ZipFile("LETTER.DOCX", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml",
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
        'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-'
        'package.relationships+xml"/><Override PartName="/word/document.xml" ContentType="'
        'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
        '</Types>')
    z.writestr("_rels/.rels",
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
        '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
        '</Relationships>')
    z.writestr("word/document.xml",
        '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
        'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Dear reader,</w:t></w:r></w:p>'
        '<w:p><w:r><w:t>the harvest &amp; the mill</w:t></w:r></w:p></w:body></w:document>')

with zipfile.ZipFile("BUNDLE.ZIP", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("alpha.txt", "first member\n" * 20)
    z.writestr("beta/gamma.txt", "second member\n" * 20)
)PY";

class QtPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools({"mkfs.vfat", "mcopy", "mdel", "python3", "convert"})) {
      GTEST_SKIP() << "mkfs.vfat, mtools, python3 or ImageMagick missing";
    }
    dir_ = FreshFolder("qt_preview");
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ResetProgramScanContext();
    LanguageTable::ResetShared(std::string(KELDRIN_SOURCE_DIR) + "/gui/");
    std::ofstream(dir_ + "/make.py") << kMakeFiles;
    ASSERT_EQ(RunIn(dir_, "python3 make.py"), 0);
    ASSERT_EQ(RunIn(dir_, "convert -size 64x48 gradient:red-blue PHOTO.JPG"), 0);
    ASSERT_EQ(RunIn(dir_, "truncate -s 16M card.img && mkfs.vfat -F 16 -n CARD card.img"), 0);
    const char* files[] = {"PHOTO.JPG", "PAGE.PDF", "LETTER.DOCX", "BUNDLE.ZIP"};
    for (const char* f : files) {
      ASSERT_EQ(RunIn(dir_, "mcopy -i card.img " + Quote(f) + " ::" + f), 0);
    }
    for (const char* f : files) ASSERT_EQ(RunIn(dir_, "mdel -i card.img ::" + std::string(f)), 0);
    source_.is_image = true;
    source_.image_path = dir_ + "/card.img";
    source_.engine = CreateEngineForImage(ProgramScanContext(), source_.image_path, 1, false);
    ASSERT_NE(source_.engine, nullptr);
    ProgramScanContext().History().NextFolder();
    ASSERT_EQ(source_.engine->Scan(nullptr), 0);
    source_.engine->SearchByType(ui::SearchExpression({}), results_.Records());
    results_.MarkSource(&source_);
    for (std::size_t i = 0; i < results_.Records().size(); ++i) {
      // The first letter of a deleted short name is gone, and short names read in lower case.
      index_[LowerAscii(results_.Records()[i].Name().substr(1))] = static_cast<uint32_t>(i);
    }
    saved_style_ = qApp->styleSheet();
    qApp->setStyleSheet(StyleSheet());  // the pictures show the program's look
    root_.reset(LoadLayout("skin"));
    ASSERT_NE(root_, nullptr);
    root_->resize(800, 500);
    root_->findChild<QStackedWidget*>("TabPage")->setCurrentIndex(3);
    root_->show();
    window_ = std::make_unique<QtWindow>(root_.get(), &recorder_);
    session_.SetViewers(&viewers_);
    // The categories the program chooses by default for these kinds.
    results_.SetChosen({{"jpg", "OptJpg"},
                        {"pdf", "OptPdf"},
                        {"doc", "OptDoc"},
                        {"docx", "OptDoc"},
                        {"zip", "OptZip"}},
                       true);
    results_.Rebuild(*window_);  // the page behind the previews, as the user sees it
  }

  void TearDown() override {
    session_.Finish();
    window_.reset();
    root_.reset();
    if (qApp != nullptr) qApp->setStyleSheet(saved_style_);
    ResetProgramScanContext();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Previews the deleted file (its first letter is gone) and returns the box's text.
  QString Preview(const std::string& name_after_first_letter) {
    auto at = index_.find(name_after_first_letter);
    EXPECT_NE(at, index_.end()) << name_after_first_letter;
    if (at == index_.end()) return {};
    EXPECT_TRUE(session_.Show(*window_, at->second));
    QApplication::processEvents();
    return Box()->toPlainText();
  }
  QTextEdit* Box() { return root_->findChild<QTextEdit*>("PreviewEdit"); }

  // Keeps a picture of the page for the documentation when asked to.
  void Shot(const QString& name) {
    QString folder = qEnvironmentVariable("KELDRIN_SCREENSHOTS");
    if (folder.isEmpty()) return;
    std::filesystem::create_directories(folder.toStdString());
    root_->grab().save(folder + "/" + name);
  }

  class Recorder : public ui::IWindowHandler {
   public:
    void OnEvent(const ui::Event&) override {}
  };

  std::string dir_;
  QString saved_style_;
  ui::SourceDescriptor source_;
  ui::ResultsBrowser results_;
  QtHost host_;
  QtPreviewViewers viewers_;
  ui::PreviewSession session_{host_, results_};
  Recorder recorder_;
  std::unique_ptr<QWidget> root_;
  std::unique_ptr<QtWindow> window_;
  std::map<std::string, uint32_t> index_;
};

TEST_F(QtPreviewTest, JpegPdfDocxAndZipRecoveredFromAnImageRender) {
  QString text = Preview("hoto.jpg");
  EXPECT_EQ(viewers_.Loaded().size(), QSize(64, 48));
  EXPECT_TRUE(Box()->toHtml().contains("keldrin-preview://")) << text.toStdString();
  EXPECT_TRUE(text.contains("Picture"));
  Shot("preview-jpeg.png");

  Preview("age.pdf");
  QImage page = viewers_.Loaded();
  ASSERT_FALSE(page.isNull());
  EXPECT_GT(page.width(), 2 * page.height() - 20);  // the page is 200 x 100 points
  // The blue box drawn at the left of the page.
  QColor box = page.pixelColor(page.width() * 25 / 100, page.height() / 2);
  EXPECT_GT(box.blue(), 200);
  EXPECT_LT(box.red(), 60);
  EXPECT_FALSE(session_.PageFile().empty());
  EXPECT_TRUE(Box()->toHtml().contains("keldrin-preview://"));
  // The page fills the box's width (aspect kept), not a thumbnail in a corner of it.
  auto shown_width = [&] {
    QRegularExpression image("<img[^>]*width=\"(\\d+)\"");
    QRegularExpressionMatch match = image.match(Box()->toHtml());
    return match.hasMatch() ? match.captured(1).toInt() : 0;
  };
  int room = Box()->viewport()->width();
  EXPECT_GT(shown_width(), room * 3 / 4) << room;
  EXPECT_LE(shown_width(), room);
  Shot("preview-pdf.png");
  // At its own size the page is wider than the box, which scrolls; fitted again, it fits.
  viewers_.SetPictureFit(*window_, "PreviewEdit", false);
  EXPECT_EQ(shown_width(), page.width());
  viewers_.SetPictureFit(*window_, "PreviewEdit", true);
  EXPECT_LE(shown_width(), room);
  // The raw view: the file's first bytes in hex, in a font of fixed width; then the page again.
  session_.ShowRaw(*window_);
  EXPECT_EQ(Box()->toPlainText().left(35).toStdString(), "00000000  25 50 44 46 2d 31 2e 34  ");
  EXPECT_TRUE(QFontInfo(Box()->document()->defaultFont()).fixedPitch());
  session_.ShowPreview(*window_);
  EXPECT_TRUE(Box()->toHtml().contains("keldrin-preview://"));
  EXPECT_FALSE(QFontInfo(Box()->document()->defaultFont()).fixedPitch());

  text = Preview("etter.docx");
  EXPECT_TRUE(text.contains("Dear reader,")) << text.toStdString();
  EXPECT_TRUE(text.contains("the harvest & the mill")) << text.toStdString();
  Shot("preview-docx.png");

  text = Preview("undle.zip");
  EXPECT_TRUE(text.contains("-------------------")) << text.toStdString();
  EXPECT_TRUE(text.contains("alpha.txt")) << text.toStdString();
  EXPECT_TRUE(text.contains("beta/gamma.txt")) << text.toStdString();
  Shot("preview-zip.png");

  // The temporary copies live in the scan folder, readable by the user alone, one at a time.
  std::string temp = session_.TempFile();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(std::filesystem::status(temp).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(temp.rfind(ProgramScanContext().ScanLogFolder(), 0), 0u) << temp;
  session_.Finish();
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(QtPreviewTest, PreviewWindowStepsThroughTheList) {
  std::vector<uint32_t> order = {index_.at("hoto.jpg"), index_.at("undle.zip")};
  QString first, second;
  bool shot = false;
  // The preview window is modal: act in it once its first preview is up.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (QApplication::activeModalWidget() == nullptr) return;
    QDialog* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->objectName() != "PreviewWndDialog") return;
    auto* box = dialog->findChild<QTextEdit*>("PreviewEdit");
    auto* next = dialog->findChild<QAbstractButton*>("NextBtn");
    if (first.isEmpty()) {
      first = box->toHtml();
      if (!shot) {
        QString folder = qEnvironmentVariable("KELDRIN_SCREENSHOTS");
        if (!folder.isEmpty()) dialog->grab().save(folder + "/preview-window.png");
        shot = true;
      }
      EXPECT_FALSE(dialog->findChild<QAbstractButton*>("PrevBtn")->isEnabled());
      next->click();
      return;
    }
    second = box->toPlainText();
    EXPECT_FALSE(next->isEnabled());
    dialog->findChild<QAbstractButton*>("CancelBtn")->click();
  });
  timer.start(50);
  session_.OpenWindow(*window_, order, 0);
  EXPECT_TRUE(first.contains("keldrin-preview://"));
  EXPECT_TRUE(second.contains("alpha.txt")) << second.toStdString();
}

}  // namespace
}  // namespace keldrin::gui
