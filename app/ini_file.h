// INI files as the settings and the language files use them: "[section]" headers and
// "key=value" lines. Lines split at their first '=' (a line without one is its own key and
// value), and the first line of a key in a section wins over later ones.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keldrin {

using IniLines = std::vector<std::pair<std::string, std::string>>;

class IniFile {
 public:
  // An unreadable or missing file reads as empty.
  static IniFile Load(const std::string& path);
  static IniFile Parse(const std::string& text);

  // Section names in file order.
  const std::vector<std::string>& SectionNames() const { return order_; }
  // The section's lines in file order (duplicates kept, as the settings' language list wants);
  // empty for a missing section.
  const IniLines& Lines(const std::string& section) const;
  // The first value of key in section, or fallback.
  std::string Value(const std::string& section, const std::string& key,
                    const std::string& fallback) const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, IniLines> sections_;
};

// Sets key in section of the file at path: replaces the key's first line, or adds the line at
// the end of the section, or adds the section at the end of the file. Other lines are kept as
// they are. Returns false when the file cannot be written.
bool WriteIniValue(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value);

}  // namespace keldrin
