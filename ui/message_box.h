// The skinned message box: a modal window of one of five kinds, answering 1 (OK) or 2 (closed,
// cancelled).
#pragma once

#include <string>

#include "ui/window.h"

namespace keldrin::ui {

enum class MessageBoxKind {
  kError = 0,
  kConfirm = 1,
  kInformation = 2,
  kWarning = 3,
  kQuestion = 4
};

// Layout and title key of a kind; any other value is an error box.
const char* MessageBoxLayout(int kind);
const char* MessageBoxTitleKey(int kind);

class CMessageBox : public IWindowHandler {
 public:
  CMessageBox(int kind, std::string text, std::string ok_text = {}, std::string cancel_text = {})
      : kind_(kind),
        text_(std::move(text)),
        ok_text_(std::move(ok_text)),
        cancel_text_(std::move(cancel_text)) {}
  void Attach(IWindow& window) { window_ = &window; }
  void OnEvent(const Event& event) override;

 private:
  int kind_;
  std::string text_;
  std::string ok_text_, cancel_text_;  // empty: the buttons' usual texts
  IWindow* window_ = nullptr;
};

// Opens the box modal over owner (400 x 160) and returns 1 or 2. A question names what its
// buttons do through ok_text and cancel_text instead of "OK" and "Cancel".
int ShowMessageBox(IWindowHost& host, IWindow* owner, MessageBoxKind kind, const std::string& text,
                   const std::string& ok_text = {}, const std::string& cancel_text = {});

}  // namespace keldrin::ui
