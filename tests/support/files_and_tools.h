// Scratch folders, whole-file reads and writes, and the shell tools (mkfs.*, mtools, sfdisk,
// The Sleuth Kit) that tests build their volumes and disk images with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keldrin::testing {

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

// An empty folder named after tag, kept after the test for a look at what it left.
std::string FreshFolder(const std::string& tag);

// text in single quotes for sh.
std::string Quote(const std::string& text);
// True when every named program is on the PATH.
bool HaveTools(const std::vector<std::string>& programs);
bool HaveTool(const std::string& name);
// Runs a shell command with its output discarded; true when it exited with 0.
bool RunTool(const std::string& command);
// Runs command with sh in folder (mtools' checks off, a UTF-8 locale); the exit status.
int RunIn(const std::string& folder, const std::string& command);
// What command printed on its standard output, run as RunIn runs it.
std::string OutputOf(const std::string& folder, const std::string& command);

// Creates (or truncates) a sparse file of the given size.
void MakeSparseFile(const std::string& path, uint64_t bytes);
// Up to n bytes from offset; empty when the file is missing or shorter.
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset = 0,
                                   std::size_t n = SIZE_MAX);
// Creates or replaces path with bytes.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Overwrites bytes of an existing file in place.
void WriteFileBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Copies a whole file into another at a byte offset (a volume into its place on a disk image).
void CopyInto(const std::string& from, const std::string& to, uint64_t offset);
// n bytes of a repeatable pseudo-random pattern.
std::vector<uint8_t> PatternBytes(std::size_t n, uint32_t seed);

}  // namespace keldrin::testing
