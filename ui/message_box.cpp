/*
 * Maps each message box kind to its layout and title key, and handles the box's window. On init
 * the handler fills in the title from the language table, the message, and any custom button
 * texts. A click closes the box with 1 for OK, or with 2 for close or cancel. ShowMessageBox
 * builds the handler on the stack, attaches it to the window the host creates, and returns what
 * the modal run returns.
 */
#include "ui/message_box.h"

#include "app/language_table.h"
#include "ui/window_texts.h"

namespace keldrin::ui {
namespace {

struct KindInfo {
  const char* layout;
  const char* title_key;
};

const KindInfo& InfoOf(int kind) {
  static const KindInfo kinds[] = {
      {"MessageBox_Error", "MSG0401"},       {"MessageBox_Confirm", "MSG0402"},
      {"MessageBox_Information", "MSG0403"}, {"MessageBox_Warning", "MSG0405"},
      {"MessageBox_Question", "MSG0404"},
  };
  // The table is indexed by the kind's numeric value, 0 to 4; a value outside that range, such as
  // -1 or 7, gets the error entry.
  return kind >= 0 && kind <= 4 ? kinds[kind] : kinds[0];
}

}  // namespace

const char* MessageBoxLayout(int kind) { return InfoOf(kind).layout; }
const char* MessageBoxTitleKey(int kind) { return InfoOf(kind).title_key; }

void CMessageBox::OnEvent(const Event& event) {
  if (window_ == nullptr) return;
  if (event.type == "windowinit") {
    ApplyWindowTexts(*window_, "MessageBox");
    if (IControl* title = window_->Find("title")) {
      title->SetText(LanguageTable::Get().Lookup("Messages", MessageBoxTitleKey(kind_)));
    }
    if (IControl* message = window_->Find("message")) message->SetText(text_);
    IControl* ok = window_->Find("okbtn");
    if (ok != nullptr && !ok_text_.empty()) ok->SetText(ok_text_);
    IControl* cancel = window_->Find("cancelbtn");
    if (cancel != nullptr && !cancel_text_.empty()) cancel->SetText(cancel_text_);
  } else if (event.type == "click") {
    if (event.control == "okbtn") window_->Close(1);
    if (event.control == "closebtn" || event.control == "cancelbtn") window_->Close(2);
  }
}

int ShowMessageBox(IWindowHost& host, IWindow* owner, MessageBoxKind kind, const std::string& text,
                   const std::string& ok_text, const std::string& cancel_text) {
  int k = static_cast<int>(kind);
  CMessageBox box(k, text, ok_text, cancel_text);
  return host.RunModal(MessageBoxLayout(k), owner, 400, 160, box,
                       [&](IWindow& window) { box.Attach(window); });
}

}  // namespace keldrin::ui
