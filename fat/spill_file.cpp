/*
 * Keeps fixed-size blobs by slot number, in append order. Open sets the blob size and tries to
 * create the file. Append buffers each blob and writes the buffer to the file at flushed_ *
 * blob_bytes_ once it reaches 256 KiB. Read takes slots from flushed_ on out of the buffer and
 * earlier ones from the file. With no file, the buffer keeps every blob up to the memory budget.
 */
#include "fat/spill_file.h"

#include <cstring>

namespace keldrin {
namespace {

constexpr std::size_t kWriteBufferBytes = 256 * 1024;

}  // namespace

void SpillFile::Open(const std::string& path, std::size_t blob_bytes) {
  // Discard first, so reopening removes any earlier file and restarts the slot count at zero.
  Discard();
  blob_bytes_ = blob_bytes;
  failed_ = false;
  if (path.empty()) return;
  if (platform::OpenForWriting(path, platform::CreateMode::kCreateOrTruncate, fd_, 0600) == 0) {
    path_ = path;
  }
}

bool SpillFile::FlushBuffer() {
  if (!fd_.valid() || buffer_.empty()) return true;
  std::size_t written = 0;
  if (platform::WriteAt(fd_.get(), buffer_.data(), buffer_.size(), flushed_ * blob_bytes_,
                        &written) != 0) {
    failed_ = true;
    return false;
  }
  // The buffer only ever holds whole blobs; for example, 256 KiB of 4096-byte blobs moves flushed_
  // on by 64.
  flushed_ += buffer_.size() / blob_bytes_;
  buffer_.clear();
  return true;
}

bool SpillFile::Append(const void* blob, uint64_t* slot) {
  if (blob_bytes_ == 0 || failed_) return false;
  // With no file, 4096-byte blobs stop at 16384, because the next one would pass 64 MiB.
  if (!fd_.valid() && buffer_.size() + blob_bytes_ > kMemoryBudgetBytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(blob);
  buffer_.insert(buffer_.end(), bytes, bytes + blob_bytes_);
  *slot = count_++;
  // A failed write loses only what was buffered since the last one; those slots read as absent.
  if (fd_.valid() && buffer_.size() >= kWriteBufferBytes) FlushBuffer();
  return true;
}

bool SpillFile::Read(uint64_t slot, void* out) {
  if (slot >= count_) return false;
  if (slot >= flushed_) {
    uint64_t at = (slot - flushed_) * blob_bytes_;
    // A slot whose whole blob the buffer does not hold is refused.
    if (at > buffer_.size() || buffer_.size() - at < blob_bytes_) return false;
    std::memcpy(out, buffer_.data() + at, blob_bytes_);
    return true;
  }
  std::size_t got = 0;
  // A short read counts as failure.
  return platform::ReadAt(fd_.get(), out, blob_bytes_, slot * blob_bytes_, &got) == 0 &&
         got == blob_bytes_;
}

void SpillFile::Discard() {
  fd_.reset();
  if (!path_.empty()) platform::RemoveFile(path_);
  path_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  count_ = 0;
  flushed_ = 0;
}

}  // namespace keldrin
