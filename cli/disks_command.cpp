/*
 * Lists every disk in the platform's disk list with its path, size and whether it is removable,
 * then any partition table problems, then one row for each partition record, either as text or as
 * one JSON object per line. With --image the image is classified first: an unreadable one ends
 * with kExitSource, and a single-volume one gets a one-line hint and kExitOk. Otherwise it is
 * registered as a disk, and that disk number filters both the error messages and the disks
 * printed. For each listed disk the medium is opened again and its partition table read, so table
 * damage is reported next to the records.
 */
#include <cstdio>

#include "app/display_format.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "storage/disks.h"
#include "storage/partition_table.h"
#include "storage/sector_source.h"

namespace keldrin::cli {
namespace {

// Volume records are "partition". Other records are "disk" when they have no partition number or
// start at sector 0, and "gap" otherwise.
const char* KindOf(const PartitionRecord& r) {
  if (r.IsVolume()) return "partition";
  return r.partition_number < 0 || r.first_sector == 0 ? "disk" : "gap";
}

}  // namespace

int RunDisks(const DisksOptions& o) {
  // -1 means no filter, so every disk and error is printed. Registering an image replaces it with
  // that image's disk number.
  int32_t only = -1;
  if (!o.image.empty()) {
    if (ClassifyImage(o.image) == ImageLayout::kUnreadable) {
      std::fprintf(stderr, "keldrin: %s: cannot be read\n", o.image.c_str());
      return kExitSource;
    }
    if (ClassifyImage(o.image) == ImageLayout::kVolume) {
      std::printf("%s holds one volume (no partition table); scan it as it is\n", o.image.c_str());
      return kExitOk;
    }
    only = RegisterImageDisk(o.image);
  }
  DiskList list;
  if (!BuildDiskList(list)) {
    std::fprintf(stderr, "keldrin: the kernel's disk list cannot be read\n");
    return kExitSource;
  }
  for (const auto& e : list.errors) {
    if (only < 0 || e.disk_number == only) std::fprintf(stderr, "keldrin: %s\n", e.message.c_str());
  }
  for (const auto& [disk, records] : list.disks) {
    if (only >= 0 && disk != only) continue;
    std::string path = DiskPath(disk);
    uint64_t length = 0;
    // The result of this call is not checked; length starts at 0, and that is the value printed
    // when the call leaves it unset.
    GetDiskLength(disk, &length);
    bool removable = IsRemovableDisk(disk) != 0;
    if (o.json) {
      JsonObject d;
      d.Add("disk", static_cast<uint64_t>(disk))
          .Add("path", path)
          .Add("size", length)
          .Add("removable", removable)
          .Add("image", IsImageDisk(disk));
      std::printf("%s\n", d.Text().c_str());
    } else {
      std::printf("disk %d  %s  %s%s\n", disk, path.c_str(),
                  FormatByteSize(static_cast<int64_t>(length)).c_str(),
                  removable ? "  removable" : "");
    }
    // A damaged table is shown as such: the user learns why a partition is missing and that
    // the whole medium (":0") can still be read.
    std::string table_problems;
    // A table that parses (its kind is not kNone) but yields no volume record is itself reported,
    // as "no usable partition".
    bool any_volume = false;
    for (const auto& r : records) any_volume = any_volume || r.IsVolume();
    SectorSource medium;
    // If the medium cannot be opened here, no table problems are reported, but its records are
    // still listed below.
    if (OpenPathSource(path, medium) == 0) {
      PartitionTable table = ReadPartitionTable(medium);
      for (const auto& p : table.problems) {
        table_problems += (table_problems.empty() ? "" : "; ") + p;
      }
      if (table.kind != TableKind::kNone && !any_volume) {
        table_problems += std::string(table_problems.empty() ? "" : "; ") + "no usable partition";
      }
    }
    if (!table_problems.empty()) {
      if (o.json) {
        JsonObject t;
        t.Add("disk", static_cast<uint64_t>(disk))
            .Add("kind", "damaged-table")
            .Add("problems", table_problems)
            .Add("whole_medium", IsImageDisk(disk) ? path + ":0" : path);
        std::printf("%s\n", t.Text().c_str());
      } else {
        std::printf("  damaged partition table: %s; %s reads the whole medium\n",
                    table_problems.c_str(), (IsImageDisk(disk) ? path + ":0" : path).c_str());
      }
    }
    for (const auto& r : records) {
      // Image partitions get the PATH:N form that ResolveSource splits back apart, while device
      // partitions use their own node path. Rows that are not volumes print an empty source.
      std::string source =
          IsImageDisk(disk) ? path + ":" + std::to_string(r.partition_number) : r.device_path;
      if (o.json) {
        JsonObject p;
        p.Add("disk", static_cast<uint64_t>(disk))
            .Add("kind", KindOf(r))
            .Add("partition",
                 static_cast<uint64_t>(r.partition_number < 0 ? 0 : r.partition_number))
            .Add("source", r.IsVolume() ? source : std::string())
            .Add("file_system", r.file_system)
            .Add("label", r.label)
            .Add("first_sector", r.first_sector)
            .Add("sectors", r.length)
            .Add("size", r.total_bytes)
            .Add("free", r.free_bytes)
            .Add("mounted_at", r.root_path);
        std::printf("%s\n", p.Text().c_str());
      } else {
        std::printf("  %-9s %3d  %-7s %-16s %10s  sectors %llu+%llu  %s\n", KindOf(r),
                    r.partition_number < 0 ? 0 : r.partition_number,
                    r.file_system.empty() ? "-" : r.file_system.c_str(),
                    r.label.empty() ? "-" : r.label.c_str(),
                    FormatByteSize(static_cast<int64_t>(r.total_bytes)).c_str(),
                    static_cast<unsigned long long>(r.first_sector),
                    static_cast<unsigned long long>(r.length), r.IsVolume() ? source.c_str() : "");
      }
    }
  }
  return kExitOk;
}

}  // namespace keldrin::cli
