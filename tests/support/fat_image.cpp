/*
 * Shell and file helpers for FAT image tests: quoting for sh, checks that programs exist, and
 * commands run in a folder with mtools checks off and a UTF-8 locale, returning either the exit
 * status or the captured standard output. Also provides per-run scratch folders, whole-file reads
 * and writes, and reproducible pseudo-random bytes.
 */
#include "tests/support/fat_image.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace keldrin::testing {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes only the quote itself is special, so it is closed, an escaped quote
      // is added, and the quote is reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool HaveTools(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    if (std::system(("command -v " + Quote(p) + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

static std::string Prefix(const std::string& folder) {
  return "cd " + Quote(folder) + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 ";
}

int RunIn(const std::string& folder, const std::string& command) {
  // The command is quoted again as one argument to sh -c, so its pipes and redirections run inside
  // the prefixed folder and environment.
  return std::system((Prefix(folder) + "sh -c " + Quote(command) + " >/dev/null 2>&1").c_str());
}

std::string OutputOf(const std::string& folder, const std::string& command) {
  std::string out;
  FILE* pipe = popen((Prefix(folder) + "sh -c " + Quote(command) + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string FreshFolder(const std::string& tag) {
  // Parallel ctest runs each test in its own process: a random suffix keeps them apart.
  static const unsigned run = std::random_device{}();
  auto path =
      std::filesystem::temp_directory_path() / ("keldrin_" + tag + "_" + std::to_string(run));
  // Removing first empties a folder left by an earlier use of the same tag in this process.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path.string();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The file was opened at its end, so tellg gives its size.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> PatternBytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // For seed 0 the state starts at 1 rather than 0, a value the xorshift steps would keep at 0
  // forever; each output byte is the low byte of the state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace keldrin::testing
