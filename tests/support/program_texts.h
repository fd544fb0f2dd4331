// The desktop program's own texts for tests of its windows.
#pragma once

#include <filesystem>
#include <string>

#include "app/language_table.h"
#include "tests/support/text_files.h"

namespace keldrin::test_support {

// Puts the program's config.ini and English language file into folder (ending with '/') and
// makes them the texts in use.
inline void UseProgramTexts(const std::string& folder) {
  std::filesystem::create_directories(folder + "Languages");
  const std::string source = KELDRIN_SOURCE_DIR "/gui/";
  WriteText(folder + "config.ini", ReadText(source + "config.ini"));
  WriteText(folder + "Languages/English.ini", ReadText(source + "Languages/English.ini"));
  LanguageTable::ResetShared(folder);
}

}  // namespace keldrin::test_support
