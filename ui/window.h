// The window and control layer the window logic is written against. A window is built from a
// named layout; its controls are found by name; what the user does arrives as named events.
// The desktop program implements this layer on Qt (gui/); the tests use an in-memory one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keldrin::ui {

enum class ControlKind {
  kContainer,  // layouts, bars, group boxes
  kLabel,      // plain or rich text
  kButton,
  kOption,    // one choice of a group (tab headers of the pages are options)
  kCheckBox,  // may carry a master check box that follows its members
  kList,      // rows of cells, group rows with children, optional check boxes and icons
  kTree,      // nodes with check boxes (same row model: parent links)
  kTabs,      // pages, value = current page
  kProgress,  // value 0..100
  kEdit,      // text entry or rich-text view
  kPagination,
  kOther,
};

// One row of a list or one node of a tree. Cells may hold the small markup of list rows:
// "{f N}" font N, "{x N}" N pixels of space, "{i file n m}" an inline image, "{c #RRGGBB}" a
// colour, "{/f}" "{/c}" "{/N}" closers.
struct ListRow {
  std::string name;                // optional row name ("ImageFile")
  std::vector<std::string> cells;  // by column
  std::string icon;                // image spec "file='x.png' dest='l,t,r,b'", or empty
  int parent = -1;                 // index of the group row or parent node; -1 at top level
  int height = 0;                  // pixels; 0 for the toolkit's default
  bool group = false;              // a group row (has children, can collapse)
  bool expanded = true;
  bool visible = true;
  bool checkable = false;
  bool checked = false;
  int64_t tag = 0;  // owner's value (source index, record index, ...)
};

class IControl {
 public:
  virtual ~IControl() = default;
  virtual const std::string& Name() const = 0;
  virtual ControlKind Kind() const = 0;

  virtual void SetText(const std::string& text) = 0;
  virtual std::string Text() const = 0;
  virtual void SetToolTip(const std::string& text) = 0;
  // Text is shown with the row markup interpreted.
  virtual void SetShowMarkup(bool on) = 0;
  virtual void SetVisible(bool on) = 0;
  virtual bool IsVisible() const = 0;
  virtual void SetEnabled(bool on) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetChecked(bool on) = 0;  // check boxes and options; emits no event
  virtual bool IsChecked() const = 0;
  virtual void SetValue(int value) = 0;  // progress, current page, current pagination page
  // Progress bars and the page control: the values the control accepts.
  virtual void SetRange(int minimum, int maximum) { (void)minimum, (void)maximum; }
  virtual int Value() const = 0;
  // "file='x.png' dest='l,t,r,b'" or with "corner=..."; the main image of the control.
  virtual void SetImage(const std::string& spec) = 0;
  virtual std::string Image() const = 0;
  virtual void SetTextColor(uint32_t argb) = 0;
  virtual uint32_t TextColor() const = 0;
  // The layout's user data of the control (extension lists of the file-type options).
  virtual std::string UserData() const = 0;
  // Names of the option and check-box controls inside this container, in layout order.
  virtual std::vector<std::string> ChildControls() const = 0;
  // Tree nodes: the node's own item label (a label separate from the node's check box).
  virtual void SetItemText(const std::string& text) = 0;
  // Lays the control's parent out again after a text change.
  virtual void Relayout() = 0;

  // Lists and trees.
  virtual void ClearRows() = 0;
  virtual int AddRow(const ListRow& row) = 0;  // index of the new row
  virtual void SetRow(int index, const ListRow& row) = 0;
  virtual void RemoveRow(int index) = 0;  // and the rows that follow move up
  virtual int RowCount() const = 0;
  virtual ListRow Row(int index) const = 0;
  virtual int SelectedRow() const = 0;    // -1 for none
  virtual void SelectRow(int index) = 0;  // emits "itemselect" when it changes the selection
  virtual void SetColumnHeaders(const std::vector<std::string>& headers) = 0;

  // Timers: "timer" events carry the id.
  virtual void StartTimer(int id, int milliseconds) = 0;
  virtual void StopTimer(int id) = 0;
};

struct Event {
  std::string type;     // "windowinit", "click", "selectchanged", "itemselect", "timer", ...
  std::string control;  // the control's name; empty for the window
  int row = -1;         // list and tree events
  int id = 0;           // timer id
};

// Window logic receives events and private messages (1025 scan done, 1026 search done,
// 1030 language changed, ...).
class IWindowHandler {
 public:
  virtual ~IWindowHandler() = default;
  virtual void OnEvent(const Event& event) = 0;
  virtual void OnMessage(int message, int64_t value) { (void)message, (void)value; }
  // The user closes the window (the window manager's close button); false keeps it open.
  virtual bool OnCloseRequest() { return true; }
};

class IWindow {
 public:
  virtual ~IWindow() = default;
  virtual IControl* Find(const std::string& name) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Queues a message to the window's handler on the GUI thread; callable from any thread.
  virtual void Post(int message, int64_t value) = 0;
  // Ends a modal window with code (the caller of RunModal receives it) or the main loop.
  virtual void Close(int code) = 0;
  // Gives the window a new outer size in pixels (a window that grows to show more).
  virtual void Resize(int width, int height) { (void)width, (void)height; }
};

// A menu opened below a control: items of the layout with their texts, and submenus built by
// the caller. Checked items carry the marker image.
struct MenuItem {
  std::string name;
  std::string text;
  std::string image;
  std::vector<MenuItem> children;
};

struct FileDialog {
  std::string title;
  std::string filter_name;     // "Image Files (*.img)"
  std::string filter_pattern;  // "*.img"
  std::string default_extension;
  std::string proposed_name;
};

// Creates windows from layouts and offers the desktop services the windows need.
class IWindowHost {
 public:
  virtual ~IWindowHost() = default;
  // Builds the layout as a modal child of owner (null: top level), sends "windowinit" to the
  // handler, runs it until Close and returns the code. The handler's window is passed to
  // attach before "windowinit".
  virtual int RunModal(const std::string& layout, IWindow* owner, int width, int height,
                       IWindowHandler& handler, const std::function<void(IWindow&)>& attach) = 0;
  // Shows the menu layout's items below the anchor control; the chosen item's name, or empty.
  virtual std::string ShowMenu(IWindow& owner, const std::string& anchor,
                               const std::vector<MenuItem>& items) = 0;
  // Paths, or empty when the user cancelled.
  virtual std::string OpenFile(IWindow& owner, const FileDialog& dialog) = 0;
  virtual std::string SaveFile(IWindow& owner, const FileDialog& dialog) = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  // A folder chosen by the user (file-system folders only), or empty when cancelled.
  virtual std::string PickFolder(IWindow& owner, const std::string& title) {
    (void)owner, (void)title;
    return {};
  }
  // Shows the folder in the platform's file browser.
  virtual void OpenFolder(const std::string& path) { (void)path; }
  virtual void Sleep(int milliseconds) = 0;
};

}  // namespace keldrin::ui
