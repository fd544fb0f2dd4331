/*
 * Implements the in-memory window layer. MemoryWindow builds one MemoryControl per control of a
 * named layout, links children to their parents, and hands events straight to its handler; posted
 * messages wait in a mutex-guarded queue until DeliverPosted runs them on the caller's thread.
 * MemoryHost plays modal windows, menus and file dialogs: it records each one it shows and answers
 * from the queues the test filled beforehand. A modal window receives "windowinit" before its
 * control texts are captured, so the captured texts are those the handler set.
 */
#include "ui/memory_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace keldrin::ui {

namespace {

// The next scripted answer; empty (cancelled) when the script ran out.
std::string TakeAnswer(std::deque<std::string>& answers) {
  if (answers.empty()) return {};
  std::string answer = answers.front();
  answers.pop_front();
  return answer;
}

}  // namespace

MemoryControl::MemoryControl(MemoryWindow* window, const ControlSpec& spec)
    : window_(window),
      name_(spec.name),
      kind_(spec.kind),
      user_data_(spec.user_data),
      checked_(spec.checked) {}

// Old row indices mean nothing after a clear, so the selection goes back to none.
void MemoryControl::ClearRows() {
  rows_.clear();
  selected_ = -1;
}

int MemoryControl::AddRow(const ListRow& row) {
  rows_.push_back(row);
  return static_cast<int>(rows_.size()) - 1;
}

void MemoryControl::SetRow(int index, const ListRow& row) {
  if (index >= 0 && index < RowCount()) rows_[static_cast<std::size_t>(index)] = row;
}

void MemoryControl::RemoveRow(int index) {
  if (index < 0 || index >= RowCount()) return;
  rows_.erase(rows_.begin() + index);
  // Rows name their parent by index: children of the removed row become top-level, and later
  // parents shift down by one. Removing row 2 turns parents 2 and 4 into -1 and 3; the selection
  // shifts the same way.
  for (ListRow& row : rows_) {
    if (row.parent == index) row.parent = -1;
    if (row.parent > index) --row.parent;
  }
  if (selected_ == index) selected_ = -1;
  if (selected_ > index) --selected_;
}

ListRow MemoryControl::Row(int index) const {
  if (index < 0 || index >= RowCount()) return {};
  return rows_[static_cast<std::size_t>(index)];
}

void MemoryControl::SelectRow(int index) {
  // An out-of-range or unchanged index sends nothing, and -1 clears the selection silently; the
  // event goes out after selected_ is set, so the handler reads the new row.
  if (index < -1 || index >= RowCount() || index == selected_) return;
  selected_ = index;
  if (index >= 0) window_->Send({"itemselect", name_, index, 0});
}

MemoryWindow::MemoryWindow(const std::string& layout, IWindowHandler* handler)
    : layout_(layout), handler_(handler) {
  // An unknown layout leaves the window with no controls. Parents are linked in a second pass, so
  // a child may come before its parent in the layout; an unknown parent name makes at() throw.
  const LayoutSpec* spec = FindLayout(layout);
  if (spec == nullptr) return;
  for (const ControlSpec& control : spec->controls) {
    controls_[control.name] = std::make_unique<MemoryControl>(this, control);
  }
  for (const ControlSpec& control : spec->controls) {
    if (control.parent[0] != '\0') controls_.at(control.parent)->AddChild(control.name);
  }
}

IControl* MemoryWindow::Find(const std::string& name) {
  auto it = controls_.find(name);
  return it == controls_.end() ? nullptr : it->second.get();
}

MemoryControl& MemoryWindow::Get(const std::string& name) {
  auto it = controls_.find(name);
  // Aborting with the names printed stops a test at a misspelt control instead of letting it
  // dereference null.
  if (it == controls_.end()) {
    std::fprintf(stderr, "no control %s in %s\n", name.c_str(), layout_.c_str());
    std::abort();
  }
  return *it->second;
}

void MemoryWindow::Click(const std::string& control) { Send({"click", control, -1, 0}); }

void MemoryWindow::Toggle(const std::string& control) {
  MemoryControl& c = Get(control);
  c.SetChecked(!c.IsChecked());
  Send({"selectchanged", control, -1, 0});
}

void MemoryWindow::SelectRow(const std::string& control, int row) { Get(control).SelectRow(row); }

void MemoryWindow::Send(const Event& event) {
  if (handler_ != nullptr) handler_->OnEvent(event);
}

void MemoryWindow::DeliverPosted() {
  for (;;) {
    std::pair<int, int64_t> next;
    {
      // The lock covers only the taking of one message, so a handler may Post again without
      // deadlocking; such messages are run before this call returns.
      std::lock_guard<std::mutex> lock(posted_mutex_);
      if (posted_.empty()) return;
      next = posted_.front();
      posted_.pop_front();
    }
    auto [message, value] = next;
    if (handler_ != nullptr) handler_->OnMessage(message, value);
  }
}

int MemoryHost::RunModal(const std::string& layout, IWindow*, int width, int height,
                         IWindowHandler& handler, const std::function<void(IWindow&)>& attach) {
  MemoryWindow window(layout, &handler);
  window.Resize(width, height);
  if (attach) attach(window);
  window.Send({"windowinit", "", -1, 0});
  OpenedWindow seen{layout, {}};
  if (const LayoutSpec* spec = FindLayout(layout)) {
    for (const ControlSpec& control : spec->controls) {
      seen.texts[control.name] = window.Get(control.name).Text();
    }
  }
  opened.push_back(seen);
  if (layout.size() > 10 && layout.compare(layout.size() - 10, 10, "ProcessWnd") == 0) {
    // Windows with a worker end by themselves; their messages arrive as the GUI loop's would.
    // One that stays with its result shows its finish button; the answer (default that
    // button) closes it.
    auto waits_for_user = [&] {
      IControl* finish = window.Find("FinishBtn");
      return finish != nullptr && finish->IsVisible();
    };
    // At most 60000 rounds, about a minute of 1 ms sleeps, before giving up on a window that
    // neither closes nor shows its finish button.
    for (int waited = 0; !window.Closed() && !waits_for_user() && waited < 60000; ++waited) {
      window.DeliverPosted();
      if (!window.Closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!window.Closed() && waits_for_user()) {
      std::string answer = TakeAnswer(modal_answers);
      window.Click(answer.empty() ? "FinishBtn" : answer);
    }
    return window.CloseCode();
  }
  // Other windows get the scripted button, "okbtn" by default, unless the handler already closed
  // them during "windowinit"; a window nobody closed returns 0.
  std::string answer = TakeAnswer(modal_answers);
  if (answer.empty()) answer = "okbtn";
  if (!window.Closed()) window.Click(answer);
  return window.CloseCode();
}

std::string MemoryHost::ShowMenu(IWindow&, const std::string&, const std::vector<MenuItem>& items) {
  menus.push_back(items);
  return TakeAnswer(menu_answers);
}

std::string MemoryHost::OpenFile(IWindow&, const FileDialog& dialog) {
  dialogs.push_back(dialog);
  return TakeAnswer(open_answers);
}

std::string MemoryHost::PickFolder(IWindow&, const std::string& title) {
  folder_titles.push_back(title);
  return TakeAnswer(folder_answers);
}

std::string MemoryHost::SaveFile(IWindow&, const FileDialog& dialog) {
  dialogs.push_back(dialog);
  return TakeAnswer(save_answers);
}

}  // namespace keldrin::ui
