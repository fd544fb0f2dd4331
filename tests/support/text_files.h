// Whole-file helpers for tests of the files the program writes itself (scan logs, the index).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

// The folder with a trailing '/', as the store and the index take folders.
inline std::string FolderOf(const TempDir& dir) { return dir.path().string() + "/"; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file.
inline void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace keldrin::testing
