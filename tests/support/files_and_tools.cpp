/*
 * Gathers test helpers for temporary folders, shell quoting and tool checks, commands run in a
 * folder with mtools checks off, sparse files, whole-file and offset reads and writes, and
 * deterministic pattern bytes. HaveTool and HaveTools both go through RunTool, so every tool check
 * discards output the same way. WriteFileBytes has two overloads: without an offset it replaces
 * the whole file, and with one it patches bytes in place inside an existing file.
 */
#include "tests/support/files_and_tools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace keldrin::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Two random numbers in the name keep the folders of concurrent tests apart.
  path_ = fs::temp_directory_path() /
          ("keldrin_disks_" + std::to_string(rd()) + "_" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string FreshFolder(const std::string& tag) {
  // Parallel ctest runs each test in its own process: a random suffix keeps them apart.
  static const unsigned run = std::random_device{}();
  auto path = fs::temp_directory_path() / ("keldrin_" + tag + "_" + std::to_string(run));
  // Removing first empties a folder left by an earlier use of the same tag in this process.
  fs::remove_all(path);
  fs::create_directories(path);
  return path.string();
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes only the quote itself is special, so it is closed, escaped and
      // reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool HaveTools(const std::vector<std::string>& programs) {
  // all_of stops at the first missing program, and an empty list yields true.
  return std::all_of(programs.begin(), programs.end(),
                     [](const std::string& p) { return RunTool("command -v " + Quote(p)); });
}

bool HaveTool(const std::string& name) { return HaveTools({name}); }

bool RunTool(const std::string& command) {
  // The braces group the command, so the redirection covers all of it, for example both halves of
  // an && list rather than only the last.
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

static std::string Prefix(const std::string& folder) {
  return "cd " + Quote(folder) + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 ";
}

int RunIn(const std::string& folder, const std::string& command) {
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

void MakeSparseFile(const std::string& path, uint64_t bytes) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, std::size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A missing file yields an empty vector; the file is opened at its end, so tellg gives its size.
  if (!in) return {};
  const auto size = static_cast<uint64_t>(in.tellg());
  if (offset >= size) return {};
  // The read is clipped to what remains: size 1000, offset 900 and n 512 take 100 bytes.
  const auto take = static_cast<std::size_t>(std::min<uint64_t>(n, size - offset));
  std::vector<uint8_t> bytes(take);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(take));
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The default output mode creates the file or truncates it before the whole vector is written.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void WriteFileBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening with in and out keeps the existing contents and does not create a missing file, so
  // only the written range changes.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void CopyInto(const std::string& from, const std::string& to, uint64_t offset) {
  WriteFileBytes(to, offset, ReadFileBytes(from));
}

std::vector<uint8_t> PatternBytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // For seed 0 the state starts at 1 rather than 0, a value the xorshift steps would keep at 0
  // forever.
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
