// Putting the current language's texts on a window's controls, by control name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/window.h"

namespace keldrin::ui {

// For every key of the section, in key order, the control of that name gets the text; keys
// without a control are skipped.
void ApplyWindowTexts(IWindow& window, const std::string& section);
// The main window's variant: tree nodes get the text on their item label, disabled controls
// are enabled for the change and disabled again, and the parent is laid out again.
void ApplyMainWindowTexts(IWindow& window, const std::string& section);

// "%s"/"%d"/"%c" of a language text filled in order with the given values (already text).
// Texts come from files users edit, so this never hands them to printf.
std::string FillText(const std::string& format, const std::vector<std::string>& values);

// value with its digits grouped by threes, with the current language's separator
// ("1,234,567"; German "1.234.567").
std::string GroupedNumber(uint64_t value);

}  // namespace keldrin::ui
