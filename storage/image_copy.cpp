#include "storage/image_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/status.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "storage/disks.h"

namespace keldrin {
namespace {

constexpr uint64_t kChunkBytes = 65536;
constexpr uint64_t kEstimateIntervalMs = 5000;
// While a damaged chunk is read sector by sector (each failure may cost the drive seconds of
// retries), the caller still hears from the copy this often, so a cancel is not stuck.
constexpr uint64_t kRescueReportMs = 1000;

int32_t PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  uint64_t p = total <= std::numeric_limits<uint64_t>::max() / 100 ? done * 100 / total
                                                                   : done / (total / 100);
  return static_cast<int32_t>(std::min<uint64_t>(p, 100));
}

// The copy's running state: counts in sectors, the time estimate, and the progress reports.
class CopyRun {
 public:
  CopyRun(const ImageCopyRequest& request, uint32_t bytes_per_sector, uint64_t total)
      : request_(request), bps_(bytes_per_sector), total_(total) {
    start_ms_ = Now();
    last_estimate_ms_ = start_ms_;
    last_report_ms_ = start_ms_;
  }

  uint64_t Now() const { return request_.clock ? request_.clock() : platform::MonotonicMs(); }
  uint64_t ElapsedMs() const { return Now() - start_ms_; }

  // done: sectors handled so far. Returns the callback's answer.
  int32_t Report(uint64_t done, uint64_t unreadable) {
    uint64_t now = Now();
    last_report_ms_ = now;
    if (now - last_estimate_ms_ >= kEstimateIntervalMs) {
      last_estimate_ms_ = now;
      double seconds = static_cast<double>(now - start_ms_) / 1000.0;
      double done_bytes = static_cast<double>(done) * bps_;
      double rate = std::max(1.0, seconds > 0 ? done_bytes / seconds : done_bytes);
      double left = static_cast<double>(total_ - done) * bps_ / rate;
      seconds_left_ = static_cast<int32_t>(
          std::min(left, static_cast<double>(std::numeric_limits<int32_t>::max())));
    }
    if (!request_.progress) return 0;
    return request_.progress(request_.user_data, PercentOf(done, total_), 100, seconds_left_, done,
                             total_, unreadable, 0);
  }

  bool RescueReportDue() const { return Now() - last_report_ms_ >= kRescueReportMs; }

 private:
  const ImageCopyRequest& request_;
  uint32_t bps_;
  uint64_t total_;
  uint64_t start_ms_ = 0, last_estimate_ms_ = 0, last_report_ms_ = 0;
  int32_t seconds_left_ = -1;
};

// Reads that bypass the page cache, for the sector-by-sector reads of a damaged chunk. Reads
// that are not aligned to the device's sector, or that the file system refuses to do directly,
// go through an ordinary descriptor instead.
class UncachedBackend final : public SectorBackend {
 public:
  UncachedBackend(platform::UniqueFd direct, platform::UniqueFd cached, uint64_t size,
                  uint32_t sector_size)
      : direct_(std::move(direct)),
        cached_(std::move(cached)),
        size_(size),
        sector_size_(sector_size) {}
  ~UncachedBackend() override { std::free(bounce_); }

  int32_t ReadAt(void* buffer, std::size_t n, uint64_t offset, std::size_t* got) override {
    *got = 0;
    if (!direct_.valid() || offset % sector_size_ != 0 || n % sector_size_ != 0 || !Bounce()) {
      return platform::ReadAt(cached_.get(), buffer, n, offset, got);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (*got < n) {
      std::size_t piece = std::min<std::size_t>(n - *got, kChunkBytes);
      std::size_t piece_got = 0;
      int32_t s = platform::ReadAt(direct_.get(), bounce_, piece, offset + *got, &piece_got);
      if (s == EINVAL) {
        direct_.reset();  // not supported here after all
        std::size_t rest = 0;
        s = platform::ReadAt(cached_.get(), out + *got, n - *got, offset + *got, &rest);
        *got += rest;
        return s;
      }
      std::memcpy(out + *got, bounce_, piece_got);
      *got += piece_got;
      if (s != 0) return s;
      if (piece_got < piece) break;  // end of the medium
    }
    return 0;
  }
  uint64_t SizeBytes() const override { return size_; }
  uint32_t NativeSectorSize() const override { return sector_size_; }

 private:
  bool Bounce() {
    if (!bounce_) bounce_ = std::aligned_alloc(platform::kDirectAlignment, kChunkBytes);
    return bounce_ != nullptr;
  }

  platform::UniqueFd direct_, cached_;
  uint64_t size_;
  uint32_t sector_size_;
  void* bounce_ = nullptr;
};

void AddUnreadable(std::vector<SectorRange>& ranges, uint64_t sector) {
  if (!ranges.empty() && ranges.back().first + ranges.back().count == sector) {
    ++ranges.back().count;
  } else {
    ranges.push_back({sector, 1});
  }
}

// Written aside and renamed, so a map never lists half of what it should.
int32_t WriteUnreadableMap(const std::string& path, const ImageCopyResult& r,
                           uint64_t source_first_sector) {
  std::string text = "# unreadable sectors of this image, zeros in it: first count\n";
  text += "# sector size " + std::to_string(r.bytes_per_sector) + " bytes; image sector 0 is " +
          "source sector " + std::to_string(source_first_sector) + "\n";
  for (const auto& range : r.unreadable) {
    text += std::to_string(range.first) + " " + std::to_string(range.count) + "\n";
  }
  std::string temp = path + ".part";
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenForWriting(temp, platform::CreateMode::kCreateOrTruncate, fd);
      s != 0) {
    return s;
  }
  std::size_t written = 0;
  int32_t s = platform::WriteAll(fd.get(), text.data(), text.size(), &written);
  if (s == 0) s = platform::SyncFile(fd.get());
  fd.reset();
  if (s == 0) s = platform::RenameReplacing(temp, path);
  if (s != 0) platform::RemoveFile(temp);
  return s;
}

}  // namespace

int32_t OpenUncachedPathSource(const std::string& path, SectorSource& out) {
  out.Close();
  SectorSource cached;
  if (int32_t s = OpenPathSource(path, cached); s != 0) return s;
  platform::UniqueFd fd, direct;
  if (int32_t s = platform::OpenReadOnly(path, fd); s != 0) return s;
  platform::OpenReadOnlyDirect(path, direct);  // optional: without it reads are cached
  uint32_t sector_size = cached.NativeSectorSize();
  out = SectorSource(std::make_shared<UncachedBackend>(std::move(direct), std::move(fd),
                                                       cached.backend()->SizeBytes(), sector_size),
                     cached.TotalSectors());
  return 0;
}

std::string UnreadableMapPath(const std::string& image_path) {
  return image_path + ".unreadable.txt";
}

int32_t CopySectorsToImage(SectorSource& source, const std::string& output,
                           const ImageCopyRequest& request, ImageCopyResult* result) {
  ImageCopyResult local;
  ImageCopyResult& r = result ? *result : local;
  r = ImageCopyResult{};
  if (!source.IsOpen()) return kStatusBadArgument;

  // Geometry: the source's logical sector size; a whole-disk job runs to the source's end.
  const uint32_t bps = source.NativeSectorSize() ? source.NativeSectorSize() : 512;
  const uint64_t first = request.first_sector;
  if (first >= source.TotalSectors()) return kStatusBadArgument;
  uint64_t count = request.sector_count ? request.sector_count : source.TotalSectors() - first;
  if (count > source.TotalSectors() - first) return kStatusBadArgument;
  r.bytes_per_sector = bps;
  r.total_sectors = count;

  // Opened without truncation first: only a regular file may be emptied and written. A device
  // named as the output would otherwise be overwritten.
  platform::UniqueFd out;
  if (int32_t s = platform::OpenForWriting(output, platform::CreateMode::kOpenOrCreate, out);
      s != 0) {
    return s;
  }
  if (!platform::IsRegularFile(out.get())) return kStatusBadArgument;
  if (int32_t s = platform::Truncate(out.get(), 0); s != 0) return s;
  // A map left by an earlier image of this name would describe bytes that are gone now.
  const std::string map_path = UnreadableMapPath(output);
  platform::RemoveFile(map_path);

  const uint64_t chunk_sectors = std::max<uint64_t>(1, kChunkBytes / bps);
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(chunk_sectors * bps));
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }

  SectorSource& rescue = request.sector_reads ? *request.sector_reads : source;
  CopyRun run(request, bps, count);
  uint64_t done = 0;
  int32_t status = kStatusOk;
  while (done < count) {
    uint64_t n = std::min(chunk_sectors, count - done);
    uint64_t got = 0;
    int32_t s = source.ReadSectors(n, first + done, bps, buffer.data(), &got);
    uint64_t usable = got;  // sectors of this chunk to write
    if (s == kStatusReadFailed) {
      // A failed read does not say which sector failed (a device read fails whole). Read the
      // rest of the chunk one sector at a time: up to the first bad one when stopping, around
      // every bad one when skipping.
      for (uint64_t i = got; i < n; ++i) {
        uint8_t* at = buffer.data() + i * bps;
        if (rescue.ReadSectors(1, first + done + i, bps, at) != 0) {
          if (request.bad_sectors == BadSectorPolicy::kStop) {
            status = kStatusReadFailed;
            break;
          }
          std::memset(at, 0, bps);
          AddUnreadable(r.unreadable, done + i);
          ++r.unreadable_sectors;
        }
        usable = i + 1;
        if (i + 1 < n && run.RescueReportDue()) {
          if (int32_t c = run.Report(done + usable, r.unreadable_sectors); c != 0) {
            status = c;
            break;
          }
        }
      }
    } else if (s != 0) {
      status = s;
    }
    // The sectors read before a failure still belong in the image.
    std::size_t written = 0;
    int32_t w = platform::WriteAt(out.get(), buffer.data(), static_cast<std::size_t>(usable * bps),
                                  done * bps, &written);
    done += written / bps;
    r.sectors_written = done;
    if (w != 0) {
      status = w;
      break;
    }
    if (status != kStatusOk) break;
    if (int32_t c = run.Report(done, r.unreadable_sectors); c != 0) {
      status = c;
      break;
    }
  }

  if (status == kStatusOk) status = platform::SyncFile(out.get());
  out.reset();
  if (!r.unreadable.empty()) {
    int32_t m = WriteUnreadableMap(map_path, r, first);
    if (m == 0) r.map_path = map_path;
    if (status == kStatusOk) status = m;
  }
  r.elapsed_ms = run.ElapsedMs();
  return status;
}

int32_t CopyPathToImage(const std::string& source_path, const std::string& output,
                        const ImageCopyRequest& request, ImageCopyResult* result) {
  if (result) *result = ImageCopyResult{};
  if (GatherDestinationFacts(source_path, output).on_source) return kStatusBadArgument;
  SectorSource source, uncached;
  if (int32_t s = OpenPathSource(source_path, source); s != 0) return s;
  ImageCopyRequest with_uncached = request;
  if (!with_uncached.sector_reads && OpenUncachedPathSource(source_path, uncached) == 0) {
    with_uncached.sector_reads = &uncached;
  }
  return CopySectorsToImage(source, output, with_uncached, result);
}

int32_t CopyDiskToImage(int32_t disk_number, const std::string& output,
                        const ImageCopyRequest& request, ImageCopyResult* result) {
  std::string path = DiskPath(disk_number);
  if (path.empty()) {
    if (result) *result = ImageCopyResult{};
    return kStatusBadArgument;
  }
  return CopyPathToImage(path, output, request, result);
}

DestinationVerdict JudgeDestination(const DestinationFacts& f, uint64_t image_bytes) {
  if (f.on_source) return DestinationVerdict::kOnSource;
  if (f.not_a_file) return DestinationVerdict::kNotAFile;
  if (f.is_fat && f.is_fat32 && image_bytes > kFat32MaxFileBytes) {
    return DestinationVerdict::kFat32FileLimit;
  }
  if (f.is_fat && !f.is_fat32 && image_bytes > kFatMaxFileBytes) {
    return DestinationVerdict::kFatFileLimit;
  }
  // An unanswered free-space query lets the copy try; a full disk then fails it cleanly.
  if (f.free_known) {
    uint64_t room = f.free_bytes;
    room = room > std::numeric_limits<uint64_t>::max() - f.existing_output_bytes
               ? std::numeric_limits<uint64_t>::max()
               : room + f.existing_output_bytes;
    if (room < image_bytes) return DestinationVerdict::kNotEnoughSpace;
  }
  return DestinationVerdict::kOk;
}

bool IsFat16BootSector(const uint8_t* s, std::size_t size) {
  if (size < 512 || s[510] != 0x55 || s[511] != 0xAA) return false;
  uint16_t bytes_per_sector = static_cast<uint16_t>(s[0x0B] | (s[0x0C] << 8));
  uint16_t sectors_per_fat16 = static_cast<uint16_t>(s[0x16] | (s[0x17] << 8));
  return bytes_per_sector != 0 && bytes_per_sector % 512 == 0 && s[0x0D] != 0 &&
         sectors_per_fat16 != 0;
}

DestinationFacts GatherDestinationFacts(const std::string& source_path, const std::string& output) {
  DestinationFacts f;
  std::string loop_file = platform::LoopBackingFile(source_path);
  f.on_source = platform::SameFile(source_path, output) ||
                platform::PathIsOnDevice(output, source_path) ||
                (!loop_file.empty() && platform::SameFile(loop_file, output));
  if (platform::PathExists(output)) {
    platform::UniqueFd fd;
    if (platform::OpenReadOnly(output, fd) == 0 && platform::IsRegularFile(fd.get())) {
      platform::SizeOf(fd.get(), &f.existing_output_bytes);
    } else if (platform::IsDirectory(output) || fd.valid()) {
      f.not_a_file = true;
    }
  }
  platform::FileSystemFacts fs;
  if (platform::QueryFileSystemAt(output, &fs) == 0) {
    f.is_fat = fs.is_fat;
    f.free_known = fs.free_known;
    f.free_bytes = fs.free_bytes;
    if (fs.is_fat && !fs.device.empty()) {
      // The mount table does not tell FAT16 from FAT32; the volume's boot sector does.
      SectorSource volume;
      std::vector<uint8_t> boot(512);
      if (OpenPathSource(fs.device, volume) == 0 &&
          volume.ReadSectors(1, 0, 512, boot.data()) == 0) {
        f.is_fat32 = !IsFat16BootSector(boot.data(), boot.size());
      }
    }
  }
  return f;
}

}  // namespace keldrin
