// Texts shared by the command line and the windows: durations, byte sizes, and the search
// expression built from a list of extension patterns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin {

// "%d Hour %d Min", "%d Min %d Sec" or "%d Sec".
std::string FormatDuration(int64_t seconds);
// "1.00 KB" ... "1.00 TB", or "%d Bytes" below 1024 (and for negative counts).
std::string FormatByteSize(int64_t bytes);

// "YYYY-MM-DD HH:MM:SS" of a FILETIME, its calendar values as stored (FAT times carry no zone);
// empty for 0.
std::string FormatFiletime(uint64_t filetime);

// "*.jpg|*.png" -> ".\.jpg|.\.png": '*' becomes '.', a '*' right after '\' is dropped, and the
// characters of ".^$+?{}[]" are escaped with '\'.
std::string PatternToExpression(std::string_view pattern);
// "*.a|*.b|..." from extension names (without dots), in the order given.
std::string PatternFromExtensions(const std::vector<std::string>& extensions);

}  // namespace keldrin
