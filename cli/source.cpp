#include "cli/source.h"

#include <cerrno>
#include <vector>

#include "cli/exit_codes.h"
#include "core/scan_history_index.h"
#include "core/status.h"
#include "platform/platform.h"
#include "storage/sector_source.h"

namespace keldrin::cli {
namespace {

constexpr uint64_t kBootAreaBytes = 16384;

std::string OpenFailure(const std::string& path, int32_t status) {
  std::string text = path + ": " + StatusText(status);
  if (status == EACCES || status == EPERM) {
    text += " (reading a disk needs root: run with sudo, or join the 'disk' group)";
  }
  return text;
}

}  // namespace

int ResolveSource(const std::string& argument, Source& out, std::string& error) {
  out = Source{};
  out.display = argument;
  out.path = argument;
  if (!platform::PathExists(argument)) {
    error = argument + ": no such file or device";
    return kExitSource;
  }
  if (platform::IsDirectory(argument)) {
    error = argument + ": is a folder; name an image file or a device such as /dev/sdb1";
    return kExitSource;
  }
  SectorSource probe;
  if (int32_t s = OpenPathSource(argument, probe); s != 0) {
    error = OpenFailure(argument, s);
    return kExitSource;
  }
  std::vector<uint8_t> first(512);
  if (probe.TotalSectors() * 512 < kBootAreaBytes ||
      probe.ReadSectors(1, 0, 512, first.data()) != 0) {
    error = argument + ": too small or unreadable: the first 16 KiB could not be read";
    return kExitSource;
  }
  out.kind = Source::Kind::kImage;
  out.sector_count = probe.TotalSectors();
  return 0;
}

std::unique_ptr<IFileRecoveryParse> CreateEngine(const Source& source, bool deep) {
  if (source.kind == Source::Kind::kImage) {
    return CreateEngineForImage(source.path, source.drive_letter, deep);
  }
  return CreateEngineForDisk(source.disk_number, source.start_sector, source.sector_count,
                             source.drive_letter, deep);
}

void ForgetHistory(const Source& source) {
  auto& index = ScanHistoryIndex::Get();
  ScanHistoryRecord record{};
  bool found = source.kind == Source::Kind::kImage
                   ? index.FindByImage(source.path, &record)
                   : index.FindByDisk(source.disk_number, source.start_sector,
                                      source.sector_count, source.drive_letter, &record);
  if (found) index.Remove(index.CurrentFolder());
}

}  // namespace keldrin::cli
