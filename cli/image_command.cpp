// keldrin image: the copy of a card or disk into a raw image file, with the scan's progress line.
#include <cstdio>
#include <string>

#include "app/display_format.h"
#include "base/status.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/progress.h"
#include "platform/platform.h"
#include "storage/disks.h"
#include "storage/image_copy.h"
#include "storage/partition_table.h"
#include "storage/sector_source.h"

namespace keldrin::cli {
namespace {

// FormatByteSize takes a signed 64-bit count, so larger values are clamped to INT64_MAX rather
// than turning negative.
std::string Size(uint64_t bytes) {
  return FormatByteSize(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
}

void Fail(const std::string& text) { std::fprintf(stderr, "keldrin: %s\n", text.c_str()); }

// The partition's range in the source's sectors, or an exit code with the reason printed.
int FindPartition(SectorSource& source, const ImageOptions& o, ImageCopyRequest& request) {
  // If no entry has the requested number, the message lists the numbers the table does have, e.g.
  // "no partition 3; it has 1, 2".
  PartitionTable table = ReadPartitionTable(source);
  if (table.kind == TableKind::kNone) {
    Fail(o.source + ": has no partition table (it is one volume); image it without --partition");
    return kExitSource;
  }
  std::string numbers;
  for (const auto& e : table.entries) {
    if (e.number == o.partition) {
      // This limits the copy to the partition's own sectors. Without --partition, sector_count
      // keeps its default and RunImage falls back to the whole source.
      request.first_sector = e.first_sector;
      request.sector_count = e.length;
      return 0;
    }
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(e.number);
  }
  Fail(o.source + ": no partition " + std::to_string(o.partition) +
       (numbers.empty() ? std::string("; the table lists none") : "; it has " + numbers));
  return kExitSource;
}

// The destination checks, with a sentence for each refusal.
int CheckDestination(const ImageOptions& o, uint64_t image_bytes) {
  // Both paths are gathered because one of the verdicts refuses an output that lies on the source
  // or on its disk.
  DestinationFacts facts = GatherDestinationFacts(o.source, o.output);
  switch (JudgeDestination(facts, image_bytes)) {
    case DestinationVerdict::kOk:
      return 0;
    case DestinationVerdict::kOnSource:
      Fail(o.output + ": lies on the source " + o.source +
           " or on the disk that holds it; writing there could overwrite what is to be rescued. "
           "Put the image on another disk");
      break;
    case DestinationVerdict::kNotAFile:
      Fail(o.output + ": is a folder or a device; name the image file to write");
      break;
    case DestinationVerdict::kFat32FileLimit:
      Fail("the image needs " + Size(image_bytes) + ", but " + o.output +
           " is on a FAT32 file system, which holds no file of 4 GB or more; choose an exFAT, "
           "NTFS or ext4 destination");
      break;
    case DestinationVerdict::kFatFileLimit:
      Fail("the image needs " + Size(image_bytes) + ", but " + o.output +
           " is on a FAT16 file system, which holds no file of 2 GB or more; choose an exFAT, "
           "NTFS or ext4 destination");
      break;
    case DestinationVerdict::kNotEnoughSpace:
      // An existing output file's bytes count as free, because OUTPUT is emptied before the copy.
      Fail("the image needs " + Size(image_bytes) + ", but only " +
           Size(facts.free_bytes + facts.existing_output_bytes) + " is free for " + o.output);
      break;
  }
  return kExitDestination;
}

}  // namespace

int RunImage(const ImageOptions& o) {
  if (!platform::PathExists(o.source) || platform::IsDirectory(o.source)) {
    Fail(o.source + ": no such device or image file");
    return kExitSource;
  }
  SectorSource source;
  if (int32_t s = OpenPathSource(o.source, source); s != 0) {
    Fail(DeviceErrorText(o.source, s));
    return kExitSource;
  }
  ImageCopyRequest request;
  SectorSource uncached;
  // This uncached handle is optional; if it fails to open, that is not treated as an error.
  if (OpenUncachedPathSource(o.source, uncached) == 0) request.sector_reads = &uncached;
  // The option check only accepts positive numbers, and 0 here means the whole source.
  if (o.partition > 0) {
    if (int code = FindPartition(source, o, request); code != 0) return code;
  }
  const uint32_t bps = source.NativeSectorSize();
  // A zero sector_count means no partition was chosen, so the copy covers every sector of the
  // source.
  const uint64_t count = request.sector_count ? request.sector_count : source.TotalSectors();
  if (count == 0) {
    Fail(o.source + ": is empty; there is nothing to copy");
    return kExitSource;
  }
  // The needed size is sectors times the native sector size. For example, 15,523,840 sectors of
  // 512 bytes need 7,948,206,080 bytes, which is over the FAT32 file limit.
  if (int code = CheckDestination(o, count * bps); code != 0) return code;

  std::fprintf(stderr, "Copying %s%s to %s (%s)\n", o.source.c_str(),
               o.partition ? (" partition " + std::to_string(o.partition)).c_str() : "",
               o.output.c_str(), Size(count * bps).c_str());
  ProgressLine progress("Imaging");
  // With --skip-bad the found count shows unreadable sectors; the empty label otherwise hides it.
  progress.SetFoundLabel(o.skip_bad ? "unreadable" : "");
  request.progress = &ProgressLine::OnScan;
  request.user_data = &progress;
  // kStop ends the copy at the first unreadable sector; kSkip goes on past it.
  request.bad_sectors = o.skip_bad ? BadSectorPolicy::kSkip : BadSectorPolicy::kStop;
  ImageCopyResult result;
  int32_t status = CopySectorsToImage(source, o.output, request, &result);
  progress.Finish();

  // Every failure message below shares this suffix, so the user learns how much of the image was
  // written.
  const std::string kept = "; the image holds the first " + std::to_string(result.sectors_written) +
                           " of " + std::to_string(result.total_sectors) + " sectors (" + o.output +
                           ")";
  if (status == CancelCode) {
    Fail("interrupted" + kept);
    return kExitInterrupted;
  }
  // The failing sector is reported in the source's numbering: the partition start plus the sectors
  // already written. For example, first_sector 2048 with 100 sectors written gives sector 2148.
  if (status == kStatusReadFailed) {
    Fail(o.source + ": unreadable at sector " +
         std::to_string(request.first_sector + result.sectors_written) + kept +
         ". Run again with --skip-bad to copy around unreadable sectors");
    return kExitSource;
  }
  if (status != 0) {
    Fail(o.output + ": " + StatusText(status) + kept);
    return kExitDestination;
  }
  double seconds = static_cast<double>(result.elapsed_ms) / 1000.0;
  // With zero elapsed time the rate stays 0, which also drops the "/s" part of the summary.
  double rate = seconds > 0 ? static_cast<double>(result.sectors_written) * bps / seconds : 0;
  std::printf("Image complete: %s, %llu sectors of %u bytes (%s) in %.1f s%s\n", o.output.c_str(),
              static_cast<unsigned long long>(result.sectors_written), bps,
              Size(result.sectors_written * bps).c_str(), seconds,
              rate > 0 ? (", " + Size(static_cast<uint64_t>(rate)) + "/s").c_str() : "");
  // Unreadable sectors written as zeros count as partial success, so the exit code is
  // kExitSomeFailed.
  if (result.unreadable_sectors > 0) {
    std::printf("%llu unreadable sectors are zeros in the image; their list: %s\n",
                static_cast<unsigned long long>(result.unreadable_sectors),
                result.map_path.c_str());
    return kExitSomeFailed;
  }
  return kExitOk;
}

}  // namespace keldrin::cli
