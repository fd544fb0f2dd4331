/*
 * Puts texts from one language-table section onto a window's controls and formats language texts
 * for display. Both Apply functions look up each key of the section as a control name in the
 * window. FillText replaces placeholders with values that are already text. GroupedNumber takes
 * its separator from the Messages section.
 */
#include "ui/window_texts.h"

#include "app/language_table.h"

namespace keldrin::ui {

void ApplyWindowTexts(IWindow& window, const std::string& section) {
  for (const auto& [key, text] : LanguageTable::Get().Section(section)) {
    if (IControl* control = window.Find(key)) control->SetText(text);
  }
}

void ApplyMainWindowTexts(IWindow& window, const std::string& section) {
  for (const auto& [key, text] : LanguageTable::Get().Section(section)) {
    IControl* control = window.Find(key);
    if (control == nullptr) continue;
    // The enabled state is remembered so that a disabled control can be disabled again once its
    // text is set.
    bool disabled = !control->IsEnabled();
    if (disabled) control->SetEnabled(true);
    if (control->Kind() == ControlKind::kTree || control->Kind() == ControlKind::kOther) {
      control->SetItemText(text);
    } else {
      control->SetText(text);
    }
    if (disabled) control->SetEnabled(false);
    control->Relayout();
  }
}

std::string FillText(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character has no spec after it, so it is copied literally, and so is a '%'
    // before an unrecognised letter such as "%x".
    if (c == '%' && i + 1 < format.size()) {
      char spec = format[i + 1];
      if (spec == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Flags and widths some texts carry ("%2d", "%.2f") are skipped: values come formatted.
      std::size_t j = i + 1;
      while (j < format.size() &&
             std::string_view("0123456789.-+ l").find(format[j]) != std::string_view::npos) {
        ++j;
      }
      if (j < format.size() &&
          std::string_view("sdcuifC").find(format[j]) != std::string_view::npos) {
        // Placeholders beyond the number of values still advance next but add nothing: "%s-%s"
        // with the single value "a" gives "a-".
        if (next < values.size()) out += values[next];
        ++next;
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string GroupedNumber(uint64_t value) {
  std::string digits = std::to_string(value);
  const std::string& separator = LanguageTable::Get().Lookup("Messages", "MSG1237");
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before digit i when the count of digits from i onward is a multiple of
    // three: for 1234567 that is i=1 (six left) and i=4 (three left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

}  // namespace keldrin::ui
