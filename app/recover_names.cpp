/*
 * Chooses where a recovered file is written. RecoverCategoryFolder maps the extension to a
 * category folder name, and UniquePath picks a free name in the target folder by adding a "(n)"
 * counter. SafeFileName and CountSeparators give the recovery caller a cleaned name and a folder
 * depth.
 */
#include "app/recover_names.h"

#include <algorithm>

#include "core/extraction.h"
#include "core/file_category.h"
#include "platform/platform.h"

namespace keldrin {

std::string_view RecoverCategoryFolder(std::string_view file_name) {
  std::string_view ext = ExtensionOf(file_name);
  // The extension is cut to 27 bytes before the list lookup.
  if (ext.size() > 27) ext = ext.substr(0, 27);
  struct Folder {
    FileCategory category;
    std::string_view name;
  };
  static constexpr Folder kFolders[] = {{FileCategory::kImage, "photo"},
                                        {FileCategory::kAudio, "audio"},
                                        {FileCategory::kVideo, "video"},
                                        {FileCategory::kDocument, "document"},
                                        {FileCategory::kArchive, "archive"}};
  for (const Folder& f : kFolders) {
    if (ExtensionInList(ext, CategoryList(f.category))) return f.name;
  }
  return "others";
}

std::string UniquePath(const std::string& path) {
  if (!platform::PathExists(path)) return path;
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == 0) dot = std::string::npos;
  // ".bashrc" gives stem ".bashrc" and no extension; "a.tar.gz" gives "a.tar" and ".gz", so the
  // counter goes before ".gz".
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  // Counts up without limit until a name is free: if "/out/a.jpg" exists, "/out/a(1).jpg" is tried
  // next.
  for (int n = 1;; ++n) {
    std::string number = "(" + std::to_string(n) + ")";
    // The stem is cut at UTF-8 boundaries so that counter and extension still fit in
    // kMaxFileNameBytes. std::min keeps the subtraction from wrapping when the counter and
    // extension alone are longer, which leaves an empty stem.
    std::string candidate =
        folder +
        platform::CutUtf8(
            stem, kMaxFileNameBytes - std::min(kMaxFileNameBytes, number.size() + ext.size())) +
        number + ext;
    if (!platform::PathExists(candidate)) return candidate;
  }
}

int CountSeparators(std::string_view folder) {
  // Drops the last character whether or not it is '/': "/a/b/" and "/a/b" both give 2, and empty
  // gives 0.
  if (!folder.empty()) folder.remove_suffix(1);
  int n = 0;
  for (char c : folder) n += (c == '/');
  return n;
}

std::string SafeFileName(std::string_view name) { return SafePathElement(name); }

}  // namespace keldrin
