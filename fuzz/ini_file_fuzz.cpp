// The INI reader of the settings and language files, and the writer that edits one key of such
// a file: a value written and read back must come back as written.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/ini_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const IniFile ini = IniFile::Parse(text);
  for (const std::string& section : ini.SectionNames()) {
    for (const auto& [key, value] : ini.Lines(section)) ini.Value(section, key, "");
  }

  const std::string path = fuzz::EmptyScratch("ini") + "/file.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (!WriteIniValue(path, "Keldrin", "Language", "German.ini")) __builtin_trap();
  if (IniFile::Load(path).Value("Keldrin", "Language", "") != "German.ini") __builtin_trap();
  return 0;
}
