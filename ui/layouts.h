// The layouts the windows are built from and the controls the window logic addresses in each,
// with their kinds. The desktop program's layout files must provide every one of them; the
// in-memory windows of the tests are built from this list.
#pragma once

#include <string>
#include <vector>

#include "ui/window.h"

namespace keldrin::ui {

struct ControlSpec {
  const char* name;
  ControlKind kind;
  const char* parent = "";     // enclosing option group, for the file-type options
  const char* user_data = "";  // "|"-separated extensions of a file-type option
  bool checked = false;        // initial check state
};

struct LayoutSpec {
  const char* name;  // "skin", "MessageBox_Error", ...
  std::vector<ControlSpec> controls;
};

// Every layout of the program: the main window ("skin" with its four pages), the message box
// kinds and the assist menu.
const std::vector<LayoutSpec>& AllLayouts();
const LayoutSpec* FindLayout(const std::string& name);

// The six category boxes of the home page, their file-type groups and category nodes, in the
// order the browser and the search use.
struct CategoryBinding {
  const char* box;    // "ChkPhoto"
  const char* group;  // "FileTypePhoto"
};
const std::vector<CategoryBinding>& CategoryBindings();

}  // namespace keldrin::ui
