/*
 * Tests the INI reader and writer and the language table built on them. IniFile parses text into
 * sections of key/value lines, and WriteIniValue edits one key in a file on disk. LanguageTable
 * takes the current language from a folder's config.ini, or from a user's settings file when one
 * is given, loads Languages/<name>.ini and answers lookups by section and key. The last test
 * checks that every language listed in the shipped config.ini has every key of English.ini.
 */
#include "app/language_table.h"

#include <gtest/gtest.h>

#include "app/ini_file.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(IniFileTest, LinesSplitAtTheFirstEqualsAndTheFirstKeyWins) {
  // The text opens with a UTF-8 byte order mark and uses CRLF line ends. The line without '=' is
  // kept with itself as both key and value, and "A=later" is dropped because the first key wins.
  IniFile ini = IniFile::Parse(
      "\xEF\xBB\xBF; comment\r\n[Messages]\r\nA=B=C\r\nA=later\r\nlone line\r\n"
      "  [Second]  \nK = spaced value \n");
  ASSERT_EQ(ini.SectionNames(), (std::vector<std::string>{"Messages", "Second"}));
  EXPECT_EQ(ini.Value("Messages", "A", "?"), "B=C");
  EXPECT_EQ(ini.Value("Messages", "lone line", "?"), "lone line");
  // Spaces around section names, keys and values are trimmed.
  EXPECT_EQ(ini.Value("Second", "K", "?"), "spaced value");
  EXPECT_EQ(ini.Value("Missing", "K", "fallback"), "fallback");
}

TEST(IniFileTest, WritingReplacesAddsAndKeepsTheRest) {
  TempDir dir;
  std::string path = dir.File("config.ini");
  WriteText(path,
            "; keep me\n[DefaultLanguage]\nDefault=English\n\n[Languages]\nEnglish=English\n");
  ASSERT_TRUE(WriteIniValue(path, "DefaultLanguage", "Default", "German"));
  ASSERT_TRUE(WriteIniValue(path, "Languages", "German", "Deutsch"));
  ASSERT_TRUE(WriteIniValue(path, "New", "Key", "Value"));
  // An existing key changes in place, a new key goes to the end of its section, and a new section
  // goes to the end of the file. Comments and blank lines stay.
  EXPECT_EQ(ReadText(path),
            "; keep me\n[DefaultLanguage]\nDefault=German\n\n[Languages]\nEnglish=English\n"
            "German=Deutsch\n[New]\nKey=Value\n");
  std::string fresh = dir.File("fresh.ini");
  // Writing to a file that does not exist creates it.
  ASSERT_TRUE(WriteIniValue(fresh, "DefaultLanguage", "Default", "French"));
  EXPECT_EQ(IniFile::Load(fresh).Value("DefaultLanguage", "Default", ""), "French");
}

class LanguageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "Languages");
    // The paths below are joined without a separator, so the folder string ends with one.
    folder_ = FolderOf(dir_);
  }
  TempDir dir_;
  std::string folder_;
};

TEST_F(LanguageTableTest, SettingsOfferLanguagesAndLoadTheCurrentFile) {
  WriteText(folder_ + "config.ini",
            "[DefaultLanguage]\nDefault=Deutsch\n[Languages]\nEnglish=English\n"
            "Deutsch=Deutsch (German)\n");
  WriteText(folder_ + "Languages/Deutsch.ini",
            "[Messages]\nMSG0001=a=b=c\nMSG0001=second\n[MainWnd]\nBtnScan=Suchen\n");
  LanguageTable table(folder_);
  // The default names the file's base name, not the display text after '='.
  EXPECT_EQ(table.CurrentLanguage(), "Deutsch");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(table.Languages(),
            (std::vector<Pair>{{"English", "English"}, {"Deutsch", "Deutsch (German)"}}));
  // As in IniFile, the value is split at the first '=' and the first MSG0001 wins.
  EXPECT_EQ(table.Lookup("Messages", "MSG0001"), "a=b=c");
  EXPECT_EQ(table.Lookup("MainWnd", "BtnScan"), "Suchen");
}

TEST_F(LanguageTableTest, MissingFilesGiveEnglishAndEmptyTexts) {
  LanguageTable table(folder_);
  EXPECT_EQ(table.CurrentLanguage(), "English");
  EXPECT_TRUE(table.Languages().empty());
  TextSection& messages = table.Section("Messages");
  EXPECT_EQ(LanguageTable::Text(messages, "MSG9999"), "");
  // A lookup of a missing key inserts it with empty text, so the second lookup finds it.
  EXPECT_EQ(messages.count("MSG9999"), 1u);  // the lookup added it
  EXPECT_EQ(LanguageTable::Text(messages, "MSG9999"), "");
  EXPECT_TRUE(table.Section("NoSuchSection").size() == 0);
}

TEST_F(LanguageTableTest, LongAndHostileNamesStayInsideTheFolder) {
  WriteText(folder_ + "config.ini", "[DefaultLanguage]\nDefault=" + std::string(80, 'x') + "\n");
  // An 80-character name is cut to 63 characters.
  EXPECT_EQ(LanguageTable(folder_).CurrentLanguage().size(), 63u);
  WriteText(folder_ + "secret.ini", "[Messages]\nMSG0001=leaked\n");
  WriteText(folder_ + "config.ini", "[DefaultLanguage]\nDefault=../secret\n");
  // "../secret" does not reach secret.ini one level above Languages, so the text stays empty.
  EXPECT_EQ(LanguageTable(folder_).Lookup("Messages", "MSG0001"), "");
}

TEST_F(LanguageTableTest, SetLanguageWritesTheSettingAndReloads) {
  WriteText(folder_ + "config.ini", "[DefaultLanguage]\nDefault=English\n[Languages]\nEnglish=E\n");
  WriteText(folder_ + "Languages/English.ini", "[Messages]\nMSG1209=Recovery\n");
  WriteText(folder_ + "Languages/French.ini", "[Messages]\nMSG1209=Récupération\n");
  LanguageTable table(folder_);
  EXPECT_EQ(table.Lookup("Messages", "MSG1209"), "Recovery");
  ASSERT_TRUE(table.SetLanguage("French"));
  EXPECT_EQ(table.CurrentLanguage(), "French");
  EXPECT_EQ(table.Lookup("Messages", "MSG1209"), "Récupération");
  // A new table also sees French, so SetLanguage wrote config.ini.
  EXPECT_EQ(LanguageTable(folder_).CurrentLanguage(), "French");

  // With a user's settings file the choice is the user's: the program folder stays as it is.
  std::string user = folder_ + "home/.config/Norvenda Keldrin/config.ini";
  LanguageTable mine(folder_, user);
  // The user's file does not exist yet, so the folder's config.ini gives the choice.
  EXPECT_EQ(mine.CurrentLanguage(), "French");  // config.ini's default until the user chooses
  ASSERT_TRUE(mine.SetLanguage("English"));
  EXPECT_EQ(LanguageTable(folder_, user).CurrentLanguage(), "English");
  // The folder's config.ini still says French after the user's choice.
  EXPECT_EQ(LanguageTable(folder_).CurrentLanguage(), "French");
  EXPECT_EQ(IniFile::Load(user).Value("DefaultLanguage", "Default", ""), "English");
}

// The language files shipped with the program carry every text the windows ask for.
TEST(ShippedLanguagesTest, EveryLanguageHasTheKeysOfEnglish) {
  std::string folder = std::string(KELDRIN_SOURCE_DIR) + "/gui/";
  IniFile config = IniFile::Load(folder + "config.ini");
  ASSERT_GE(config.Lines("Languages").size(), 2u);
  IniFile english = IniFile::Load(folder + "Languages/English.ini");
  ASSERT_FALSE(english.Lines("Messages").empty());
  for (const auto& [base, display] : config.Lines("Languages")) {
    // The base name of each listed language is its file name.
    IniFile language = IniFile::Load(folder + "Languages/" + base + ".ini");
    for (const std::string& section : english.SectionNames()) {
      for (const auto& [key, text] : english.Lines(section)) {
        EXPECT_FALSE(language.Value(section, key, "").empty())
            << base << " lacks [" << section << "] " << key;
      }
    }
  }
}

}  // namespace
}  // namespace keldrin
