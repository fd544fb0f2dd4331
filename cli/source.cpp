#include "cli/source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/display_format.h"
#include "app/program_scan_context.h"
#include "base/status.h"
#include "cli/exit_codes.h"
#include "core/scan_history_index.h"
#include "engines/engine_factory.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "storage/boot_sector.h"
#include "storage/disks.h"
#include "storage/sector_source.h"

namespace keldrin::cli {
namespace {

// "card.img:2" names partition 2 of card.img; a path that exists as written is never split, so
// file names with colons still work.
bool SplitPartitionSuffix(const std::string& argument, std::string& path, int& number) {
  auto colon = argument.rfind(':');
  if (colon == std::string::npos || colon + 1 >= argument.size()) return false;
  std::string digits = argument.substr(colon + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      digits.size() > 6) {
    return false;
  }
  path = argument.substr(0, colon);
  number = std::stoi(digits);
  return true;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

std::string DescribeVolume(const PartitionRecord& r) {
  std::string text = "  " + std::to_string(r.partition_number) + "  ";
  text += r.file_system.empty() ? "unknown" : r.file_system;
  if (!r.label.empty()) text += "  \"" + r.label + "\"";
  text += "  " + FormatByteSize(static_cast<int64_t>(r.length * 512));
  text += "  sectors " + std::to_string(r.first_sector) + "-" +
          std::to_string(r.first_sector + r.length - 1);
  return text;
}

// Picks the volume of a partitioned disk or image: the one named, the only one, or the file
// system that covers the whole medium.
int PickVolume(const std::string& shown, int32_t disk, int wanted, uint64_t disk_sectors,
               Source& out, std::string& error) {
  // Partition 0 is the whole medium: what a damaged table or a deep scan across partitions needs.
  const auto whole_medium = [&] {
    out.kind = Source::Kind::kPartition;
    out.disk_number = disk;
    out.start_sector = 0;
    out.sector_count = disk_sectors;
    out.drive_letter = 0;
    return 0;
  };
  if (wanted == 0) return whole_medium();
  DiskList list;
  BuildDiskList(list);
  for (const auto& e : list.errors) {
    if (e.disk_number == disk) {
      error = e.message;
      return kExitSource;
    }
  }
  std::vector<PartitionRecord> volumes;
  if (auto it = list.disks.find(disk); it != list.disks.end()) {
    for (const auto& r : it->second) {
      if (r.IsVolume() && r.length > 0) volumes.push_back(r);
    }
  }
  const PartitionRecord* chosen = nullptr;
  if (wanted >= 0) {
    for (const auto& r : volumes) {
      if (r.partition_number == wanted) chosen = &r;
    }
    if (!chosen) {
      error = shown + ": there is no partition " + std::to_string(wanted) + " (see 'keldrin " +
              "disks --image " + shown + "'; " + shown + ":0 is the whole medium)";
      return kExitUsage;
    }
  } else if (volumes.size() == 1) {
    chosen = &volumes.front();
  } else if (volumes.empty()) {
    // A table that names no usable partition (an entry past the end, random bytes that look
    // like a table) must not hide the medium: everything on it is still there to be read.
    std::fprintf(stderr,
                 "keldrin: note: %s holds a partition table with no usable partition; reading "
                 "the whole medium (%s:0)\n",
                 shown.c_str(), shown.c_str());
    return whole_medium();
  } else {
    error = shown + " holds " + std::to_string(volumes.size()) + " partitions; name one as " +
            shown + ":N\n";
    for (const auto& r : volumes) error += DescribeVolume(r) + "\n";
    error.pop_back();
    return kExitUsage;
  }
  out.kind = Source::Kind::kPartition;
  out.disk_number = disk;
  out.start_sector = chosen->first_sector;
  out.sector_count = chosen->length;
  out.drive_letter = chosen->drive_letter;
  return 0;
}

// Only files and block devices hold sectors; everything else gets a sentence that says what it
// is, before anything opens it (a FIFO would wait for a writer).
int CheckSourceKind(const std::string& path, int32_t status, platform::NodeKind kind,
                    std::string& error) {
  if (status == ENOENT || status == ENOTDIR) {
    error = path + ": no such file or device";
    return kExitSource;
  }
  if (status == ELOOP) {
    error = path + ": a loop of symbolic links; it leads to no file or device";
    return kExitSource;
  }
  if (status != 0) {
    error = DeviceErrorText(path, status);
    return kExitSource;
  }
  std::error_code ec;
  std::string shown =
      std::filesystem::is_symlink(path, ec) ? path + " (" + Canonical(path) + ")" : path;
  switch (kind) {
    case platform::NodeKind::kRegular:
    case platform::NodeKind::kBlockDevice:
      return 0;
    case platform::NodeKind::kDirectory:
      error = path + ": is a folder; name an image file or a device such as /dev/sdb1";
      return kExitSource;
    case platform::NodeKind::kCharacterDevice:
      error = shown + ": is a character device, not a disk or an image; name an image file or " +
              "a block device such as /dev/sdb1";
      return kExitSource;
    case platform::NodeKind::kPipe:
    case platform::NodeKind::kSocket:
      error = shown + ": is a " + (kind == platform::NodeKind::kPipe ? "pipe" : "socket") +
              ", which holds no sectors; save the data to an image file first and name that";
      return kExitSource;
    case platform::NodeKind::kOther:
      break;
  }
  error = shown + ": is neither an image file nor a block device";
  return kExitSource;
}

// A volume image cut short (an interrupted copy, a full disk) still gives what it holds, but
// every file past its end will fail; say why once, up front.
void WarnIfCutShort(const std::string& path, const std::vector<uint8_t>& boot,
                    uint64_t medium_bytes) {
  uint64_t claimed = FileSystemBytes(boot);
  // Resolved twice for a recovery (the destination check, then the scan): said once.
  static bool said = false;
  if (claimed <= medium_bytes || said) return;
  said = true;
  if (claimed > medium_bytes * 16) {
    std::fprintf(stderr,
                 "keldrin: warning: %s: its boot sector gives a size far beyond the image's %s; "
                 "the boot sector looks damaged\n",
                 path.c_str(), FormatByteSize(static_cast<int64_t>(medium_bytes)).c_str());
    return;
  }
  std::fprintf(stderr,
               "keldrin: warning: %s is %s, shorter than the %s of its file system: the image "
               "looks cut short, and files stored past its end cannot be recovered\n",
               path.c_str(), FormatByteSize(static_cast<int64_t>(medium_bytes)).c_str(),
               FormatByteSize(static_cast<int64_t>(claimed)).c_str());
}

}  // namespace

int ResolveSource(const std::string& argument, Source& out, std::string& error) {
  out = Source{};
  out.display = argument;
  std::string path = argument;
  int wanted = -1;
  platform::NodeKind kind = platform::NodeKind::kOther;
  int32_t missing = platform::KindOfPath(argument, &kind);
  if (missing == ENOENT && SplitPartitionSuffix(argument, path, wanted)) {
    missing = platform::KindOfPath(path, &kind);
  }
  if (int code = CheckSourceKind(path, missing, kind, error); code != 0) return code;
  out.path = Canonical(path);

  SectorSource probe;
  if (int32_t s = OpenPathSource(out.path, probe); s != 0) {
    error = DeviceErrorText(path, s);
    return kExitSource;
  }
  const uint64_t medium_bytes = probe.TotalSectors() * probe.NativeSectorSize();
  if (medium_bytes == 0) {
    error = path + ": is empty (0 bytes); there is nothing to recover from it";
    return kExitSource;
  }
  std::vector<uint8_t> first(512);
  if (medium_bytes < kBootAreaBytes || probe.ReadSectors(1, 0, 512, first.data()) != 0) {
    error = path + ": too small or unreadable: the first 16 KiB could not be read";
    return kExitSource;
  }

  // A whole disk, real or an image with a partition table: choose one of its volumes.
  int32_t disk = DiskNumberOfPath(out.path);
  if (disk < 0 && ClassifyImage(out.path) == ImageLayout::kPartitioned) {
    disk = RegisterImageDisk(out.path);
  }
  if (disk >= 0) return PickVolume(path, disk, wanted, probe.TotalSectors(), out, error);

  // A partition node (/dev/sdb1) is found in the disk list by its path.
  DiskList list;
  BuildDiskList(list);
  for (const auto& [number, records] : list.disks) {
    for (const auto& r : records) {
      if (!r.device_path.empty() && Canonical(r.device_path) == out.path && r.IsVolume()) {
        if (wanted > 0) {
          error = argument + ": a partition has no partitions of its own";
          return kExitUsage;
        }
        out.kind = Source::Kind::kPartition;
        out.disk_number = number;
        out.start_sector = r.first_sector;
        out.sector_count = r.length;
        out.drive_letter = r.drive_letter;
        return 0;
      }
    }
  }
  // ":0", the whole medium, is what a medium without a table is anyway.
  if (wanted > 0) {
    error = path + ": holds no partition table, so it has no partition " + std::to_string(wanted);
    return kExitUsage;
  }
  // Anything else readable (an image of one volume, an unlisted device) is read as one volume.
  out.kind = Source::Kind::kImage;
  out.sector_count = probe.TotalSectors();
  WarnIfCutShort(path, first, medium_bytes);
  return 0;
}

std::unique_ptr<IFileRecoveryParse> CreateEngine(const Source& source, bool deep) {
  if (source.kind == Source::Kind::kImage) {
    return CreateEngineForImage(ProgramScanContext(), source.path, source.drive_letter, deep);
  }
  return CreateEngineForDisk(ProgramScanContext(), source.disk_number, source.start_sector,
                             source.sector_count, source.drive_letter, deep);
}

void ForgetHistory(const Source& source) {
  ScanHistoryIndex& index = ProgramScanContext().History();
  ScanHistoryRecord record{};
  bool found = source.kind == Source::Kind::kImage
                   ? index.FindByImage(source.path, &record)
                   : index.FindByDisk(source.disk_number, source.start_sector, source.sector_count,
                                      source.drive_letter, &record);
  if (found) index.Remove(index.CurrentFolder());
}

}  // namespace keldrin::cli
