// Fixed-size blobs kept on disk until the end of a pass, so that a medium full of
// directory-looking data cannot grow the engine's memory without bound. When no file can be
// created the blobs stay in memory up to a fixed budget and later ones are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace keldrin {

class SpillFile {
 public:
  // Blobs that may be held in memory when there is no file.
  static constexpr uint64_t kMemoryBudgetBytes = 64ull << 20;

  SpillFile() = default;
  ~SpillFile() { Discard(); }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Starts empty; path empty (or not creatable) keeps the blobs in memory.
  void Open(const std::string& path, std::size_t blob_bytes);
  // Appends one blob of blob_bytes; false when it cannot be kept.
  bool Append(const void* blob, uint64_t* slot);
  bool Read(uint64_t slot, void* out);
  // Forgets every blob and removes the file.
  void Discard();

  uint64_t Count() const { return count_; }
  bool OnDisk() const { return fd_.valid(); }

 private:
  bool FlushBuffer();

  std::string path_;
  platform::UniqueFd fd_;
  std::size_t blob_bytes_ = 0;
  uint64_t count_ = 0;
  uint64_t flushed_ = 0;         // blobs already in the file
  std::vector<uint8_t> buffer_;  // blobs after flushed_ (all of them in memory mode)
  bool failed_ = false;
};

}  // namespace keldrin
