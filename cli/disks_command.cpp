#include <cstdio>

#include "app/display_format.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "storage/disks.h"

namespace keldrin::cli {
namespace {

const char* KindOf(const PartitionRecord& r) {
  if (r.IsVolume()) return "partition";
  return r.partition_number < 0 || r.first_sector == 0 ? "disk" : "gap";
}

}  // namespace

int RunDisks(const DisksOptions& o) {
  int32_t only = -1;
  if (!o.image.empty()) {
    if (ClassifyImage(o.image) == ImageLayout::kUnreadable) {
      std::fprintf(stderr, "keldrin: %s: cannot be read\n", o.image.c_str());
      return kExitSource;
    }
    if (ClassifyImage(o.image) == ImageLayout::kVolume) {
      std::printf("%s holds one volume (no partition table); scan it as it is\n",
                  o.image.c_str());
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
    GetDiskLength(disk, &length);
    bool removable = IsRemovableDisk(disk) != 0;
    if (o.json) {
      JsonObject d;
      d.Add("disk", static_cast<uint64_t>(disk)).Add("path", path).Add("size", length)
          .Add("removable", removable).Add("image", IsImageDisk(disk));
      std::printf("%s\n", d.Text().c_str());
    } else {
      std::printf("disk %d  %s  %s%s\n", disk, path.c_str(),
                  FormatByteSize(static_cast<int64_t>(length)).c_str(),
                  removable ? "  removable" : "");
    }
    for (const auto& r : records) {
      std::string source = IsImageDisk(disk) ? path + ":" + std::to_string(r.partition_number)
                                             : r.device_path;
      if (o.json) {
        JsonObject p;
        p.Add("disk", static_cast<uint64_t>(disk)).Add("kind", KindOf(r))
            .Add("partition", static_cast<uint64_t>(r.partition_number < 0 ? 0 : r.partition_number))
            .Add("source", r.IsVolume() ? source : std::string())
            .Add("file_system", r.file_system).Add("label", r.label)
            .Add("first_sector", r.first_sector).Add("sectors", r.length)
            .Add("size", r.total_bytes).Add("free", r.free_bytes).Add("mounted_at", r.root_path);
        std::printf("%s\n", p.Text().c_str());
      } else {
        std::printf("  %-9s %3d  %-7s %-16s %10s  sectors %llu+%llu  %s\n", KindOf(r),
                    r.partition_number < 0 ? 0 : r.partition_number,
                    r.file_system.empty() ? "-" : r.file_system.c_str(),
                    r.label.empty() ? "-" : r.label.c_str(),
                    FormatByteSize(static_cast<int64_t>(r.total_bytes)).c_str(),
                    static_cast<unsigned long long>(r.first_sector),
                    static_cast<unsigned long long>(r.length),
                    r.IsVolume() ? source.c_str() : "");
      }
    }
  }
  return kExitOk;
}

}  // namespace keldrin::cli
