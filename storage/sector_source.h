// Whole-sector reads at absolute 64-bit sector numbers. Every engine reads its medium through
// a SectorSource and nothing else; the backend may be a file, a block device, memory (tests,
// fuzzers) or a fault-injecting wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keldrin {

// Where the bytes come from. Reads are at absolute byte offsets; no shared file position.
class SectorBackend {
 public:
  virtual ~SectorBackend() = default;
  // Reads up to n bytes at offset; *got is what arrived. 0 or an errno value.
  virtual int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) = 0;
  // One request to the medium: a short count without an error means it stopped there (a
  // damaged medium returns the bytes before a bad sector). Backends without that notion read
  // as ReadAt does.
  virtual int32_t ReadOnceAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) {
    return ReadAt(buffer, n, offset, got);
  }
  virtual uint64_t SizeBytes() const = 0;
  // The medium's logical sector size (512 for files and memory).
  virtual uint32_t NativeSectorSize() const { return 512; }
};

class SectorSource {
 public:
  SectorSource() = default;
  SectorSource(std::shared_ptr<SectorBackend> backend, uint64_t total_sectors)
      : backend_(std::move(backend)), total_sectors_(total_sectors) {}

  bool IsOpen() const { return backend_ != nullptr; }
  void Close() {
    backend_.reset();
    total_sectors_ = 0;
    position_ = 0;
  }
  uint64_t TotalSectors() const { return total_sectors_; }
  uint32_t NativeSectorSize() const { return backend_ ? backend_->NativeSectorSize() : 512; }
  SectorBackend* backend() const { return backend_.get(); }

  // Reads count sectors of sector_size bytes from first_sector. 87 when first + count goes past
  // the total, 30 when a piece fails or returns nothing; *sectors_read is set in every case.
  int32_t ReadSectors(uint64_t count, uint64_t first_sector, uint32_t sector_size, void* buffer,
                      uint64_t* sectors_read = nullptr);

  // Sequential reading at the source's own position, without the bound check (copy loops).
  void Seek(uint64_t byte_offset) { position_ = byte_offset; }
  int32_t ReadWhole(uint64_t count, uint32_t sector_size, void* buffer,
                    uint64_t* sectors_read = nullptr);

 private:
  int32_t ReadPieces(uint64_t offset, uint64_t bytes, uint32_t sector_size, void* buffer,
                     uint64_t* sectors_read);

  std::shared_ptr<SectorBackend> backend_;
  uint64_t total_sectors_ = 0;
  uint64_t position_ = 0;
};

// Opens whole disk number n (see storage/disks.h for numbering) read-only. The total sector
// count uses the device's logical sector size.
int32_t OpenDiskSource(int32_t disk_number, SectorSource& out);
// Opens an image file read-only; its total is size / 512 (a trailing partial sector is unread).
int32_t OpenImageSource(const std::string& path, SectorSource& out);
// Opens any readable path (file or block device) read-only.
int32_t OpenPathSource(const std::string& path, SectorSource& out);

// Test and fuzzing backends.
SectorSource MemorySource(std::vector<uint8_t> bytes);
// Wraps a backend so that reads touching any of the given byte ranges fail with EIO.
struct BadRange {
  uint64_t first_byte;
  uint64_t length;
};
SectorSource FaultySource(std::shared_ptr<SectorBackend> inner, std::vector<BadRange> bad);

// Writes count * unit_size bytes to an open output file, continuing short writes.
int32_t WriteWhole(int fd, const void* buffer, uint64_t count, uint32_t unit_size,
                   uint64_t* units_written = nullptr);

}  // namespace keldrin
