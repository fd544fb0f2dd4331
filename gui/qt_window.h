// The window layer on Qt Widgets: layouts are Qt Designer files among the program's resources,
// loaded at run time; control names are object names; Qt signals become the named events.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/window.h"

class QColor;
class QFont;
class QPalette;
class QSettings;
class QTreeWidget;
class QTreeWidgetItem;
class QTimer;

namespace keldrin::gui {

class QtWindow;

// Loads a layout ("skin", "MessageBox_Error", ...) from the resources; the skin's pages are
// put into its "TabPage" from the layouts its "pages" property names. Null when missing.
QWidget* LoadLayout(const QString& name, QWidget* parent = nullptr);
// The user's window settings (splitter positions), in the user's configuration folder.
QSettings& UserSettings();

class QtControl : public ui::IControl {
 public:
  // A widget, or a node of a tree (tree_item set), or a menu action.
  QtControl(QtWindow* window, QObject* object, std::string name, QTreeWidgetItem* tree_item);

  const std::string& Name() const override { return name_; }
  ui::ControlKind Kind() const override { return kind_; }
  void SetText(const std::string& text) override;
  std::string Text() const override;
  void SetToolTip(const std::string& text) override;
  void SetShowMarkup(bool on) override;
  void SetVisible(bool on) override;
  bool IsVisible() const override;
  void SetEnabled(bool on) override;
  bool IsEnabled() const override;
  void SetChecked(bool on) override;
  bool IsChecked() const override;
  void SetValue(int value) override;
  void SetRange(int minimum, int maximum) override;
  int Value() const override;
  void SetImage(const std::string& spec) override;
  std::string Image() const override { return image_; }
  void SetTextColor(uint32_t argb) override;
  uint32_t TextColor() const override { return color_; }
  std::string UserData() const override;
  std::vector<std::string> ChildControls() const override;
  void SetItemText(const std::string& text) override;
  void Relayout() override;
  void ClearRows() override;
  int AddRow(const ui::ListRow& row) override;
  void SetRow(int index, const ui::ListRow& row) override;
  void RemoveRow(int index) override;
  int RowCount() const override { return static_cast<int>(rows_.size()); }
  ui::ListRow Row(int index) const override;
  int SelectedRow() const override;
  void SelectRow(int index) override;
  void SetColumnHeaders(const std::vector<std::string>& headers) override;
  void StartTimer(int id, int milliseconds) override;
  void StopTimer(int id) override;

  QWidget* Widget() const { return qobject_cast<QWidget*>(object_.data()); }
  QTreeWidget* Tree() const;
  int RowOfItem(QTreeWidgetItem* item) const;
  // Nodes are made again when their tree's rows are rebuilt; the window points the control
  // at the current one.
  void SetTreeItem(QTreeWidgetItem* item) { tree_item_ = item; }
  bool IsNode() const { return tree_item_ != nullptr; }

 private:
  void ApplyText();
  void ApplyStyle();
  QTreeWidgetItem* MakeItem(const ui::ListRow& row);
  void ApplyRow(QTreeWidgetItem* item, const ui::ListRow& row);
  void Place(std::size_t index);
  void Rebuild();

  QtWindow* window_;
  QPointer<QObject> object_;
  std::string name_;
  QTreeWidgetItem* tree_item_;
  ui::ControlKind kind_;
  std::string text_;
  std::string image_;
  bool markup_ = false;
  uint32_t color_ = 0;
  std::vector<ui::ListRow> rows_;
  std::vector<QTreeWidgetItem*> items_;
  std::map<int, QTimer*> timers_;
};

class QtWindow : public QObject, public ui::IWindow {
 public:
  // Wraps a loaded layout; events go to handler. The window does not own root.
  QtWindow(QWidget* root, ui::IWindowHandler* handler);
  ~QtWindow() override;

  ui::IControl* Find(const std::string& name) override;
  void SetTitle(const std::string& title) override;
  void Post(int message, int64_t value) override;
  void Close(int code) override;
  void Resize(int width, int height) override;

  QWidget* Root() const { return root_; }
  void Send(const ui::Event& event);
  // Set by the modal runner: Close ends the dialog with the code.
  void SetCloser(std::function<void(int)> closer) { closer_ = std::move(closer); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Connect(QObject* object);

  QPointer<QWidget> root_;
  ui::IWindowHandler* handler_;
  std::map<std::string, std::unique_ptr<QtControl>> controls_;
  std::function<void(int)> closer_;
};

class QtHost : public ui::IWindowHost {
 public:
  int RunModal(const std::string& layout, ui::IWindow* owner, int width, int height,
               ui::IWindowHandler& handler,
               const std::function<void(ui::IWindow&)>& attach) override;
  std::string ShowMenu(ui::IWindow& owner, const std::string& anchor,
                       const std::vector<ui::MenuItem>& items) override;
  std::string OpenFile(ui::IWindow& owner, const ui::FileDialog& dialog) override;
  std::string SaveFile(ui::IWindow& owner, const ui::FileDialog& dialog) override;
  void OpenUrl(const std::string& url) override;
  void Sleep(int milliseconds) override;
  std::string PickFolder(ui::IWindow& owner, const std::string& title) override;
  void OpenFolder(const std::string& path) override;

  // Folders answered without a dialog, in order (the scripted run of the end-to-end test).
  std::vector<std::string> scripted_folders;
  // Shows a folder in the file manager; the desktop's (xdg-open) unless replaced (tests record
  // the call).
  std::function<void(const std::string&)> folder_launcher;
};

// The look of every window, in the colours of palette and the sizes of font; without them the
// application's own.
QString StyleSheet(const QPalette& palette, const QFont& font);
QString StyleSheet();
// colour as it stays legible on the application's palette (dark colours lightened on dark).
QColor ReadableColour(const QColor& colour);
// Whether the palette shows light text on dark surfaces.
bool IsDarkPalette(const QPalette& palette);
// Sets the style sheet again whenever the desktop's palette or font changes.
void FollowDesktopLook();
// A dark palette on the Fusion style, for desktops that do not hand one to Qt.
void UseDarkPalette();

}  // namespace keldrin::gui
