/*
 * Reads and edits INI text line by line. Parse splits the text with SplitLines, trims each line
 * and files key/value pairs under the section whose header came last. It keeps section order in
 * order_ and each section's lines in sections_, which Value and Lines read. WriteIniValue works on
 * the raw lines instead, so it can change one key and write every other line back as it was.
 */
#include "app/ini_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace keldrin {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives empty text, so Load returns an empty IniFile and
  // WriteIniValue starts a new file.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Trim(const std::string& text) {
  // '\r' is among the blanks, so CRLF lines parse like LF lines.
  const char* space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A byte-order mark written by some editors is not part of the first line.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) start = 3;
  // "a\nb\n" gives {"a", "b", ""}: the last '\n' leaves start equal to the size, which adds one
  // empty line. Empty text gives {""}.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "[name]" (surrounding blanks allowed) gives name.
bool SectionHeader(const std::string& trimmed, std::string* name) {
  // Text after ']' is ignored, so "[ab] x" gives "ab"; "[abc" has no ']', is not a header and is
  // read as a key line.
  if (trimmed.size() < 2 || trimmed.front() != '[') return false;
  std::size_t close = trimmed.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

// Only ';' starts a comment; a '#' line is read as a key.
bool IsComment(const std::string& trimmed) { return trimmed.empty() || trimmed[0] == ';'; }

}  // namespace

IniFile IniFile::Load(const std::string& path) { return Parse(ReadWhole(path)); }

IniFile IniFile::Parse(const std::string& text) {
  IniFile file;
  IniLines* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    std::string line = Trim(raw);
    std::string name;
    if (SectionHeader(line, &name)) {
      // A repeated header continues the same section: its lines are appended, and its name is
      // listed once.
      auto [it, fresh] = file.sections_.try_emplace(name);
      if (fresh) file.order_.push_back(name);
      current = &it->second;
      continue;
    }
    // Lines before the first header belong to no section and are dropped.
    if (current == nullptr || IsComment(line)) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      // "a = b = c" splits at the first '=' into key "a" and value "b = c".
      current->emplace_back(line, line);
    } else {
      current->emplace_back(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
    }
  }
  return file;
}

const IniLines& IniFile::Lines(const std::string& section) const {
  // The static empty list lets a missing section return a reference without creating the section.
  static const IniLines kNone;
  auto it = sections_.find(section);
  return it == sections_.end() ? kNone : it->second;
}

std::string IniFile::Value(const std::string& section, const std::string& key,
                           const std::string& fallback) const {
  for (const auto& [k, v] : Lines(section)) {
    if (k == key) return v;
  }
  return fallback;
}

bool WriteIniValue(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::string text = ReadWhole(path);
  std::vector<std::string> lines = SplitLines(text);
  // Drops the empty element that SplitLines adds after a final '\n', so a write does not add a
  // blank line each time.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const std::string new_line = key + "=" + value;
  bool in_section = false;
  // Setting A.y=2 in "[A]\nx=1\n\n[B]\n" leaves section_end at 2, so "y=2" goes right after "x=1"
  // and the blank line stays before "[B]".
  std::size_t section_end = lines.size();  // insertion point after the section's last line
  bool found_section = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = Trim(lines[i]);
    std::string name;
    if (SectionHeader(line, &name)) {
      // Only the first header with the section's name is searched; the next header ends the
      // search.
      if (in_section) break;
      in_section = name == section;
      if (in_section) {
        found_section = true;
        section_end = i + 1;
      }
      continue;
    }
    if (!in_section) continue;
    if (!IsComment(line)) {
      std::size_t equals = line.find('=');
      // Keys are compared trimmed, as Parse stores them, and the first match is replaced, which is
      // the line Value reads.
      std::string k = Trim(equals == std::string::npos ? line : line.substr(0, equals));
      if (k == key) {
        lines[i] = new_line;
        // npos marks the key as replaced, so nothing is inserted below.
        section_end = std::string::npos;
        break;
      }
    }
    if (!line.empty()) section_end = i + 1;
  }
  if (!found_section) {
    lines.push_back("[" + section + "]");
    lines.push_back(new_line);
  } else if (section_end != std::string::npos) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), new_line);
  }
  std::ostringstream out;
  for (const std::string& line : lines) out << line << '\n';
  // Untouched lines are written back unchanged, including any '\r', each followed by '\n'; the
  // file is truncated before writing.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << out.str();
  return static_cast<bool>(file.flush());
}

}  // namespace keldrin
