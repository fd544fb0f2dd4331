// The desktop program's own texts for tests of its windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/language_table.h"
#include "app/program_scan_context.h"
#include "tests/support/text_files.h"

namespace keldrin::testing {

// Puts the program's config.ini and English language file into folder (ending with '/') and
// makes them the texts in use.
inline void UseProgramTexts(const std::string& folder) {
  std::filesystem::create_directories(folder + "Languages");
  const std::string source = KELDRIN_SOURCE_DIR "/gui/";
  WriteText(folder + "config.ini", ReadText(source + "config.ini"));
  WriteText(folder + "Languages/English.ini", ReadText(source + "Languages/English.ini"));
  LanguageTable::ResetShared(folder);
}

// A window test with the program's texts and a data folder of its own below dir_.
class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELDRIN_DATA_HOME", (dir_.path().string() + "/data").c_str(), 1);
    ResetProgramScanContext();
    UseProgramTexts(FolderOf(dir_));
  }
  void TearDown() override { ResetProgramScanContext(); }

  TempDir dir_;
};

}  // namespace keldrin::testing
