/*
 * Keeps one shared LanguageTable, made lazily by Get or replaced by ResetShared. The constructor
 * derives the file paths. LoadSettings then takes the current language name from the user's
 * settings over the data folder's defaults, and LoadLanguageFile reads that name's file into
 * sections_; the order matters because the file name comes from current_. SetLanguage writes the
 * choice and runs both loads again. Section, Text and Lookup insert missing entries, and the
 * references they return stay valid until the next LoadLanguageFile clears sections_.
 */
#include "app/language_table.h"

#include "app/ini_file.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

constexpr std::size_t kLanguageNameMax = 63;

std::unique_ptr<LanguageTable>& Shared() {
  static std::unique_ptr<LanguageTable> table;
  return table;
}

}  // namespace

LanguageTable& LanguageTable::Get() {
  auto& table = Shared();
  if (!table) {
    table = std::make_unique<LanguageTable>(platform::DataFolder(), UserSettingsPath());
  }
  return *table;
}

void LanguageTable::ResetShared(const std::string& program_folder,
                                const std::string& user_settings) {
  // References taken from the previous table are not valid after this.
  Shared() = std::make_unique<LanguageTable>(program_folder, user_settings);
}

std::string LanguageTable::UserSettingsPath() {
  return platform::UserConfigFolder() + "/config.ini";
}

// defaults_path_ is declared before settings_path_, so it is already set when settings_path_
// copies it for an empty user_settings.
LanguageTable::LanguageTable(std::string program_folder, std::string user_settings)
    : defaults_path_(program_folder + "config.ini"),
      settings_path_(user_settings.empty() ? defaults_path_ : std::move(user_settings)),
      languages_folder_(program_folder + "Languages/") {
  LoadSettings();
  LoadLanguageFile();
}

void LanguageTable::LoadSettings() {
  IniFile defaults = IniFile::Load(defaults_path_);
  IniFile settings = IniFile::Load(settings_path_);
  // The user's value wins; without one the data folder's default is used, and without that
  // "English". A name longer than 63 bytes is cut.
  current_ = settings.Value("DefaultLanguage", "Default",
                            defaults.Value("DefaultLanguage", "Default", "English"));
  if (current_.size() > kLanguageNameMax) current_.resize(kLanguageNameMax);
  // The installed language files are what can be offered.
  languages_ = defaults.Lines("Languages");
}

void LanguageTable::LoadLanguageFile() {
  sections_.clear();
  // The name comes from a file the user may edit: it must not lead out of the folder.
  if (current_.find('/') != std::string::npos || current_.find("..") != std::string::npos) {
    // A rejected name leaves sections_ empty, so every lookup yields an empty text; a missing file
    // has the same effect.
    return;
  }
  IniFile file = IniFile::Load(languages_folder_ + current_ + ".ini");
  for (const std::string& name : file.SectionNames()) {
    TextSection& section = sections_[name];
    // try_emplace keeps the first line of a repeated key, matching IniFile::Value.
    for (const auto& [key, text] : file.Lines(name)) section.try_emplace(key, text);
  }
}

TextSection& LanguageTable::Section(const std::string& name) { return sections_[name]; }

const std::string& LanguageTable::Text(TextSection& section, const std::string& key) {
  // operator[] adds a missing key with an empty text and returns a reference into the map.
  return section[key];
}

const std::string& LanguageTable::Lookup(const std::string& section, const std::string& key) {
  return Text(Section(section), key);
}

bool LanguageTable::SetLanguage(const std::string& name) {
  std::size_t slash = settings_path_.rfind('/');
  // slash > 0 skips creating a folder for a path directly under the root.
  if (slash != std::string::npos && slash > 0) {
    platform::CreateDirectories(settings_path_.substr(0, slash));
  }
  bool written = WriteIniValue(settings_path_, "DefaultLanguage", "Default", name);
  if (written) platform::GiveToInvokingUser(settings_path_);
  // Both loads run even when the write failed, so the table then reflects the settings file as it
  // still is.
  LoadSettings();
  LoadLanguageFile();
  return written;
}

}  // namespace keldrin
