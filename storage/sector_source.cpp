/*
 * Reads whole sectors from a SectorBackend through SectorSource and builds the sources:
 * descriptors opened on images or block devices, bytes held in memory, and a wrapper that fails
 * reads touching given byte ranges. ReadSectors checks the range against the total, while
 * ReadWhole reads at the source's own position. Both convert sectors to bytes with overflow checks
 * and hand off to ReadPieces, which reads in 64 KiB pieces and reports only whole sectors. Every
 * Open function closes the target first, so it is left closed on failure.
 */
#include "storage/sector_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/status.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "storage/disks.h"

namespace keldrin {
namespace {

// The largest single backend request; ReadPieces splits bigger reads into pieces of this size.
constexpr uint64_t kPieceBytes = 65536;

class FdBackend final : public SectorBackend {
 public:
  FdBackend(platform::UniqueFd fd, uint64_t size, uint32_t sector_size)
      : fd_(std::move(fd)), size_(size), sector_size_(sector_size) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    return platform::ReadAt(fd_.get(), buffer, n, offset, got);
  }
  // A single request to the device, where a short count marks where the medium stopped.
  int32_t ReadOnceAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    return platform::ReadOnce(fd_.get(), buffer, n, offset, got);
  }
  uint64_t SizeBytes() const override { return size_; }
  uint32_t NativeSectorSize() const override { return sector_size_; }

 private:
  platform::UniqueFd fd_;
  uint64_t size_;
  uint32_t sector_size_;
};

class MemoryBackend final : public SectorBackend {
 public:
  explicit MemoryBackend(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    // A read at or past the end delivers 0 bytes with status 0, which ReadPieces treats as a
    // failed read. Sector size stays the default 512.
    std::size_t avail =
        offset < bytes_.size() ? bytes_.size() - static_cast<std::size_t>(offset) : 0;
    std::size_t take = std::min(n, avail);
    if (take) std::memcpy(buffer, bytes_.data() + offset, take);
    *got = take;
    return 0;
  }
  uint64_t SizeBytes() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class FaultyBackend final : public SectorBackend {
 public:
  FaultyBackend(std::shared_ptr<SectorBackend> inner, std::vector<BadRange> bad)
      : inner_(std::move(inner)), bad_(std::move(bad)) {}
  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    // Deliver the bytes before the first bad range, then fail, as a failing disk does.
    uint64_t stop = offset + n;
    // stop becomes the lowest start of any range overlapping [offset, offset + n), clamped to
    // offset. A 1000-byte read at 1000 with a bad range at 1500 reads 500 bytes and returns EIO; a
    // range that began before 1000 leaves no good bytes.
    for (const auto& r : bad_) {
      if (r.first_byte < stop && r.first_byte + r.length > offset) {
        stop = std::max(offset, r.first_byte);
      }
    }
    std::size_t good = static_cast<std::size_t>(stop - offset);
    std::size_t got_good = 0;
    // An error from the inner backend is returned in place of the injected EIO.
    int32_t s = good ? inner_->ReadAt(buffer, good, offset, &got_good) : 0;
    *got = got_good;
    if (s != 0) return s;
    return good < n ? EIO : 0;
  }
  uint64_t SizeBytes() const override { return inner_->SizeBytes(); }
  uint32_t NativeSectorSize() const override { return inner_->NativeSectorSize(); }

 private:
  std::shared_ptr<SectorBackend> inner_;
  std::vector<BadRange> bad_;
};

int32_t OpenFdSource(const std::string& path, bool use_device_sector_size, SectorSource& out) {
  out.Close();
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenReadOnly(path, fd); s != 0) return s;
  // Only a disk or an image holds sectors: a character device, pipe or socket never ends (or
  // never starts) and has no size.
  if (!platform::IsBlockDevice(fd.get()) && !platform::IsRegularFile(fd.get())) return ENOTBLK;
  uint64_t size = 0;
  if (int32_t s = platform::SizeOf(fd.get(), &size); s != 0) return s;
  // Images count in 512-byte sectors. Disks and plain paths ask the device for its logical size,
  // and a reported 0 falls back to 512.
  uint32_t sector_size = 512;
  if (use_device_sector_size) {
    if (int32_t s = platform::LogicalSectorSize(fd.get(), &sector_size); s != 0) return s;
  }
  if (sector_size == 0) sector_size = 512;
  auto backend = std::make_shared<FdBackend>(std::move(fd), size, sector_size);
  // The total drops a trailing partial sector: 1000 bytes give one 512-byte sector.
  out = SectorSource(std::move(backend), size / sector_size);
  return 0;
}

}  // namespace

int32_t SectorSource::ReadPieces(uint64_t offset, uint64_t bytes, uint32_t sector_size,
                                 void* buffer, uint64_t* sectors_read) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  int32_t status = kStatusOk;
  while (done < bytes) {
    uint64_t want = std::min(kPieceBytes, bytes - done);
    std::size_t got = 0;
    int32_t s = backend_->ReadAt(p + done, static_cast<std::size_t>(want), offset + done, &got);
    done += got;
    // A short piece is continued. An error or a zero-byte piece stops the loop, so a backend that
    // keeps delivering nothing cannot make it spin.
    if (s != 0 || got == 0) {
      status = kStatusReadFailed;
      break;
    }
    // A short piece is followed by a read of the rest.
  }
  // Only whole sectors count: with 512-byte sectors, 1100 bytes delivered before a failure report
  // 2.
  if (sectors_read) *sectors_read = sector_size ? done / sector_size : 0;
  return status;
}

int32_t SectorSource::ReadSectors(uint64_t count, uint64_t first_sector, uint32_t sector_size,
                                  void* buffer, uint64_t* sectors_read) {
  if (sectors_read) *sectors_read = 0;
  if (!backend_ || sector_size == 0) return kStatusBadArgument;
  // Written as count > total - first so that first + count is never formed and cannot overflow.
  if (first_sector > total_sectors_ || count > total_sectors_ - first_sector) {
    return kStatusBadArgument;
  }
  // An empty read succeeds once the range check passed, even with first_sector equal to the total.
  if (count == 0) return kStatusOk;
  uint64_t offset = 0, bytes = 0;
  // Byte offset and length must both fit in 64 bits before any read is issued.
  if (__builtin_mul_overflow(first_sector, static_cast<uint64_t>(sector_size), &offset) ||
      __builtin_mul_overflow(count, static_cast<uint64_t>(sector_size), &bytes)) {
    return kStatusBadArgument;
  }
  return ReadPieces(offset, bytes, sector_size, buffer, sectors_read);
}

int32_t SectorSource::ReadWhole(uint64_t count, uint32_t sector_size, void* buffer,
                                uint64_t* sectors_read) {
  if (sectors_read) *sectors_read = 0;
  if (!backend_ || sector_size == 0) return kStatusBadArgument;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(sector_size), &bytes)) {
    return kStatusBadArgument;
  }
  uint64_t got_sectors = 0;
  // No check against the total here; the backend's own end decides where reading stops.
  int32_t s = ReadPieces(position_, bytes, sector_size, buffer, &got_sectors);
  // The position moves only by whole sectors, so the next call reads the bytes of a partial sector
  // again.
  position_ += got_sectors * sector_size;
  if (sectors_read) *sectors_read = got_sectors;
  return s;
}

int32_t OpenDiskSource(int32_t disk_number, SectorSource& out) {
  out.Close();
  std::string path = DiskPath(disk_number);
  // An unknown disk number yields an empty path, reported as a bad argument.
  if (path.empty()) return kStatusBadArgument;
  return OpenFdSource(path, true, out);
}

int32_t OpenImageSource(const std::string& path, SectorSource& out) {
  return OpenFdSource(path, false, out);
}

int32_t OpenPathSource(const std::string& path, SectorSource& out) {
  return OpenFdSource(path, true, out);
}

SectorSource MemorySource(std::vector<uint8_t> bytes) {
  uint64_t total = bytes.size() / 512;
  return SectorSource(std::make_shared<MemoryBackend>(std::move(bytes)), total);
}

SectorSource FaultySource(std::shared_ptr<SectorBackend> inner, std::vector<BadRange> bad) {
  // The total is counted in the inner backend's native sector size.
  uint64_t total = inner->SizeBytes() / inner->NativeSectorSize();
  return SectorSource(std::make_shared<FaultyBackend>(std::move(inner), std::move(bad)), total);
}

int32_t WriteWhole(int fd, const void* buffer, uint64_t count, uint32_t unit_size,
                   uint64_t* units_written) {
  if (units_written) *units_written = 0;
  uint64_t bytes = 0;
  // A zero unit size or an overflowing byte count is rejected before anything is written.
  if (unit_size == 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(unit_size), &bytes)) {
    return kStatusBadArgument;
  }
  std::size_t written = 0;
  int32_t s = platform::WriteAll(fd, buffer, static_cast<std::size_t>(bytes), &written);
  // Only whole units are reported; a partial unit written at the end is not counted.
  if (units_written) *units_written = written / unit_size;
  return s;
}

}  // namespace keldrin
