// Test helpers that make disk and volume images with the real tools (mkfs.*, sfdisk, sgdisk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keldrin::test_support {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

bool HaveTool(const std::string& name);
// Runs a shell command with its output discarded; true when it exited with 0.
bool RunTool(const std::string& command);
// Creates (or truncates) a sparse file of the given size.
void MakeSparseFile(const std::string& path, uint64_t bytes);
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset = 0,
                                   std::size_t n = SIZE_MAX);
void WriteFileBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Copies a whole file into another at a byte offset (a volume into its place on a disk image).
void CopyInto(const std::string& from, const std::string& to, uint64_t offset);

}  // namespace keldrin::test_support
