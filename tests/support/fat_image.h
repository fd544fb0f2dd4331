// Real FAT volumes for tests, made at test time with mkfs.vfat and mtools, and read back with
// The Sleuth Kit as an oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldrin::testing {

// True when every named program is on the PATH.
bool HaveTools(const std::vector<std::string>& programs);
// Runs a shell command in folder with mtools' image checks off and a UTF-8 locale; returns the
// exit status.
int RunIn(const std::string& folder, const std::string& command);
// Same, returning standard output.
std::string OutputOf(const std::string& folder, const std::string& command);
// A fresh, empty folder below the system's temporary folder, named after tag.
std::string FreshFolder(const std::string& tag);
// Quotes text for the shell.
std::string Quote(const std::string& text);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Deterministic bytes for file contents.
std::vector<uint8_t> PatternBytes(std::size_t n, uint32_t seed);

}  // namespace keldrin::testing
