/*
 * Checks the display formatters and the recovery naming helpers against fixed inputs and expected
 * text. Durations, byte sizes and FILETIME values are compared with their display strings, and
 * glob patterns with the expressions built from them. File names are matched to category folders,
 * and UniquePath is run against real files in a temporary folder, where each existing copy moves
 * the numbered suffix up by one.
 */
#include "app/display_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/recover_names.h"

namespace keldrin {
namespace {

TEST(DisplayFormat, DurationsAndSizes) {
  const std::pair<int64_t, const char*> kDurations[] = {
      {3599, "59 Min 59 Sec"}, {3600, "1 Hour 0 Min"}, {59, "59 Sec"}, {60, "1 Min 0 Sec"}};
  for (auto [s, text] : kDurations) EXPECT_EQ(FormatDuration(s), text) << s;
  const std::pair<int64_t, const char*> kSizes[] = {
      {1023, "1023 Bytes"},          {1024, "1.00 KB"},
      {1048576, "1.00 MB"},          {1073741824, "1.00 GB"},
      {int64_t{1} << 40, "1.00 TB"}, {-5, "-5 Bytes"}};
  for (auto [b, text] : kSizes) EXPECT_EQ(FormatByteSize(b), text) << b;
}

TEST(DisplayFormat, FiletimeAsCalendarText) {
  EXPECT_EQ(FormatFiletime(0), "");
  // 116444736000000000 is the Unix epoch as a FILETIME: 11644473600 seconds from 1601 to 1970,
  // times 10^7 ticks of 100 ns.
  EXPECT_EQ(FormatFiletime(116444736000000000ULL), "1970-01-01 00:00:00");
  // 2024-02-29 13:45:10, a leap day.
  EXPECT_EQ(FormatFiletime((1709214310ULL + 11644473600ULL) * 10000000ULL), "2024-02-29 13:45:10");
  EXPECT_EQ(FormatFiletime(0x01B41E2A18D64000ULL), "1990-01-01 00:00:00");
}

TEST(DisplayFormat, PatternBecomesExpression) {
  EXPECT_EQ(PatternToExpression("*.jpg|*.png"), ".\\.jpg|.\\.png");
  EXPECT_EQ(PatternToExpression("a\\*b+"), "a\\b\\+");
  EXPECT_EQ(PatternFromExtensions({"jpg", "pdf"}), "*.jpg|*.pdf");
}

TEST(RecoverNames, CategoryFoldersAndNumberedNames) {
  const std::pair<const char*, const char*> kFolders[] = {
      {"IMG_0001.JPG", "photo"}, {"notes", "others"},     {"clip.rm", "audio"},
      {"movie.mkv", "video"},    {"a.tar.gz", "archive"}, {"r.docx", "document"}};
  for (auto [name, folder] : kFolders) EXPECT_EQ(RecoverCategoryFolder(name), folder) << name;

  // The random suffix keeps concurrent runs apart, and remove_all clears any folder left with the
  // same name.
  auto dir = std::filesystem::temp_directory_path() /
             ("keldrin_unique_path_test_" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string first = (dir / "IMG_0001.JPG").string();
  EXPECT_EQ(UniquePath(first), first);
  std::ofstream(first) << "x";
  // Once the name exists, "(1)" goes before the extension, and the next free number is taken after
  // that.
  EXPECT_EQ(UniquePath(first), (dir / "IMG_0001(1).JPG").string());
  std::ofstream((dir / "IMG_0001(1).JPG").string()) << "x";
  EXPECT_EQ(UniquePath(first), (dir / "IMG_0001(2).JPG").string());
  std::filesystem::remove_all(dir);

  EXPECT_EQ(CountSeparators("/out/"), 1);
  EXPECT_EQ(CountSeparators("/home/u/out"), 3);
  // A name that is only ".." gets a leading underscore, and a slash inside a name becomes an
  // underscore.
  EXPECT_EQ(SafeFileName(".."), "_..");
  EXPECT_EQ(SafeFileName("a/b"), "a_b");
}

}  // namespace
}  // namespace keldrin
