// Where a recovered file goes: its category folder and a name that never overwrites.
#pragma once

#include <string>
#include <string_view>

namespace keldrin {

// "photo", "audio", "video", "document", "archive" or "others", testing the lists in that order
// (so ".rm" lands in audio).
std::string_view RecoverCategoryFolder(std::string_view file_name);

// path itself when nothing exists there, else "name(1).ext", "name(2).ext", ... in the same
// folder: the first that does not exist.
std::string UniquePath(const std::string& path);

// Separators in a folder path, a trailing one not counted: the base level handed to Recover.
int CountSeparators(std::string_view folder);

// A record name made safe as one path element: '/', NUL and control characters are replaced,
// "." / ".." must not walk out of the destination, and the name fits 255 bytes.
std::string SafeFileName(std::string_view name);

}  // namespace keldrin
