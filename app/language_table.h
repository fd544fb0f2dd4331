// The texts of the current language: section -> key -> text, loaded from
// <data folder>/Languages/<name>.ini. The data folder's config.ini offers the languages and the
// default one; the user's choice is kept in a config.ini of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace keldrin {

using TextSection = std::map<std::string, std::string>;

class LanguageTable {
 public:
  // The shared table of the data folder with the user's settings file, loaded on first use.
  static LanguageTable& Get();
  // Replaces the shared table with one loaded from folder (tests, or a relocated install).
  static void ResetShared(const std::string& program_folder,
                          const std::string& user_settings = std::string());
  // The user's settings file: "config.ini" in the user's configuration folder.
  static std::string UserSettingsPath();

  // program_folder ends with '/'. user_settings: the config.ini that keeps the user's choice
  // and overrides the folder's default; empty: the folder's own config.ini keeps it.
  explicit LanguageTable(std::string program_folder, std::string user_settings = "");

  // The section's map; a missing section is created empty.
  TextSection& Section(const std::string& name);
  // The key's text; a missing key is added with an empty text. Not safe against a concurrent
  // language switch, which the modal windows rule out.
  static const std::string& Text(TextSection& section, const std::string& key);
  // Section(section) then Text(key).
  const std::string& Lookup(const std::string& section, const std::string& key);

  const std::vector<std::pair<std::string, std::string>>& Languages() const { return languages_; }
  const std::string& CurrentLanguage() const { return current_; }
  // Writes name as the default language into the settings file, re-reads it and reloads the
  // texts. False when the file cannot be written (the table is reloaded anyway).
  bool SetLanguage(const std::string& name);

  const std::string& SettingsPath() const { return settings_path_; }
  const std::string& LanguagesFolder() const { return languages_folder_; }

 private:
  void LoadSettings();
  void LoadLanguageFile();

  std::string defaults_path_;
  std::string settings_path_;
  std::string languages_folder_;
  std::string current_;
  std::vector<std::pair<std::string, std::string>> languages_;
  std::map<std::string, TextSection> sections_;
};

}  // namespace keldrin
