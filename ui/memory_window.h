// The window layer in memory: windows built from the layout list, controls that only remember
// what was set, events fed by the caller. Tests drive the window logic through it, without a
// display.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/layouts.h"
#include "ui/window.h"

namespace keldrin::ui {

class MemoryWindow;

class MemoryControl : public IControl {
 public:
  MemoryControl(MemoryWindow* window, const ControlSpec& spec);

  const std::string& Name() const override { return name_; }
  ControlKind Kind() const override { return kind_; }
  void SetText(const std::string& text) override { text_ = text; }
  std::string Text() const override { return text_; }
  void SetToolTip(const std::string& text) override { tool_tip_ = text; }
  void SetShowMarkup(bool on) override { markup_ = on; }
  void SetVisible(bool on) override { visible_ = on; }
  bool IsVisible() const override { return visible_; }
  void SetEnabled(bool on) override { enabled_ = on; }
  bool IsEnabled() const override { return enabled_; }
  void SetChecked(bool on) override { checked_ = on; }
  bool IsChecked() const override { return checked_; }
  void SetValue(int value) override { value_ = value; }
  void SetRange(int minimum, int maximum) override { range_ = {minimum, maximum}; }
  std::pair<int, int> Range() const { return range_; }
  int Value() const override { return value_; }
  void SetImage(const std::string& spec) override { image_ = spec; }
  std::string Image() const override { return image_; }
  void SetTextColor(uint32_t argb) override { color_ = argb; }
  uint32_t TextColor() const override { return color_; }
  std::string UserData() const override { return user_data_; }
  std::vector<std::string> ChildControls() const override { return children_; }
  void SetItemText(const std::string& text) override { item_text_ = text; }
  void Relayout() override { ++relayouts_; }
  void ClearRows() override;
  int AddRow(const ListRow& row) override;
  void SetRow(int index, const ListRow& row) override;
  void RemoveRow(int index) override;
  int RowCount() const override { return static_cast<int>(rows_.size()); }
  ListRow Row(int index) const override;
  int SelectedRow() const override { return selected_; }
  void SelectRow(int index) override;
  void SetColumnHeaders(const std::vector<std::string>& headers) override { headers_ = headers; }
  const std::vector<std::string>& Headers() const { return headers_; }
  void StartTimer(int id, int milliseconds) override { timers_[id] = milliseconds; }
  void StopTimer(int id) override { timers_.erase(id); }

  // For tests.
  const std::string& ToolTip() const { return tool_tip_; }
  const std::string& ItemText() const { return item_text_; }
  bool ShowsMarkup() const { return markup_; }
  const std::map<int, int>& Timers() const { return timers_; }
  int Relayouts() const { return relayouts_; }
  void AddChild(const std::string& name) { children_.push_back(name); }

 private:
  MemoryWindow* window_;
  std::string name_;
  ControlKind kind_;
  std::string text_, tool_tip_, image_, user_data_, item_text_;
  bool markup_ = false, visible_ = true, enabled_ = true, checked_ = false;
  int value_ = 0;
  std::pair<int, int> range_{0, 100};
  uint32_t color_ = 0;
  std::vector<std::string> children_;
  std::vector<ListRow> rows_;
  std::vector<std::string> headers_;
  int selected_ = -1;
  std::map<int, int> timers_;
  int relayouts_ = 0;
};

class MemoryWindow : public IWindow {
 public:
  MemoryWindow(const std::string& layout, IWindowHandler* handler);

  IControl* Find(const std::string& name) override;
  void SetTitle(const std::string& title) override { title_ = title; }
  void Post(int message, int64_t value) override {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.emplace_back(message, value);
  }
  void Close(int code) override {
    closed_ = true;
    close_code_ = code;
  }
  void Resize(int width, int height) override { size_ = {width, height}; }
  std::pair<int, int> Size() const { return size_; }

  MemoryControl& Get(const std::string& name);  // fails the process on an unknown name
  void SetHandler(IWindowHandler* handler) { handler_ = handler; }
  // Delivers an event as the toolkit would: check boxes and options flip before their
  // "selectchanged", a list row is selected before its "itemselect".
  void Click(const std::string& control);
  void Toggle(const std::string& control);
  void SelectRow(const std::string& control, int row);
  void Send(const Event& event);
  // Runs the posted messages in order (what the GUI thread's queue does).
  void DeliverPosted();

  const std::string& Layout() const { return layout_; }
  const std::string& Title() const { return title_; }
  bool Closed() const { return closed_; }
  int CloseCode() const { return close_code_; }

 private:
  friend class MemoryControl;
  std::string layout_;
  IWindowHandler* handler_;
  std::map<std::string, std::unique_ptr<MemoryControl>> controls_;
  std::mutex posted_mutex_;  // workers post from their own threads
  std::deque<std::pair<int, int64_t>> posted_;
  std::string title_;
  bool closed_ = false;
  int close_code_ = 0;
  std::pair<int, int> size_{0, 0};
};

// A modal window or menu that the host opened, as the test saw it.
struct OpenedWindow {
  std::string layout;
  std::map<std::string, std::string> texts;  // control texts when it opened
};

class MemoryHost : public IWindowHost {
 public:
  int RunModal(const std::string& layout, IWindow* owner, int width, int height,
               IWindowHandler& handler, const std::function<void(IWindow&)>& attach) override;
  std::string ShowMenu(IWindow& owner, const std::string& anchor,
                       const std::vector<MenuItem>& items) override;
  std::string OpenFile(IWindow& owner, const FileDialog& dialog) override;
  std::string SaveFile(IWindow& owner, const FileDialog& dialog) override;
  void OpenUrl(const std::string& url) override { urls.push_back(url); }
  void Sleep(int) override {}
  std::string PickFolder(IWindow& owner, const std::string& title) override;
  void OpenFolder(const std::string& path) override { opened_folders.push_back(path); }

  // What the next modal windows answer: the name of the button to click (default "okbtn").
  std::deque<std::string> modal_answers;
  std::deque<std::string> menu_answers;  // chosen item names
  std::deque<std::string> open_answers;  // chosen paths ("" cancels)
  std::deque<std::string> save_answers;
  std::deque<std::string> folder_answers;  // chosen folders ("" cancels)
  std::vector<std::string> opened_folders;
  std::vector<std::string> folder_titles;

  std::vector<OpenedWindow> opened;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<FileDialog> dialogs;
  std::vector<std::string> urls;
};

}  // namespace keldrin::ui
