/*
 * Provides temporary folders and byte-level file helpers for building disk images in tests: a
 * randomly named folder removed on destruction, shell command running, sparse file creation, and
 * reads and writes at byte offsets, which CopyInto combines to place a volume image inside a disk
 * image.
 */
#include "tests/support/disk_images.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace keldrin::test_support {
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

bool HaveTool(const std::string& name) { return RunTool("command -v " + name); }

bool RunTool(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void MakeSparseFile(const std::string& path, uint64_t bytes) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  // An offset at or past the end yields an empty vector; otherwise n is clipped, so size 1000,
  // offset 900 and n 512 read 100 bytes.
  if (offset >= size) return {};
  const auto take = static_cast<std::size_t>(std::min<uint64_t>(n, size - offset));
  std::vector<uint8_t> bytes(take);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(take));
  return bytes;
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

}  // namespace keldrin::test_support
