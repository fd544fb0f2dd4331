#include "engines/engine_factory.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "deep/professional_recovery.h"
#include "engines/ext_engine.h"
#include "exfat/exfat_format.h"
#include "exfat/fast_exfat_recovery.h"
#include "fat/fast_fat_recovery.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "storage/boot_sector.h"
#include "storage/disks.h"
#include "storage/sector_source.h"

namespace keldrin {
namespace {

std::unique_ptr<IFileRecoveryParse> MakeFastEngine(const ScanContext& context, BootAreaKind kind) {
  switch (kind) {
    case BootAreaKind::kNtfs:
      return std::make_unique<CFastNtfsRecovery>(context);
    case BootAreaKind::kFat:
      return std::make_unique<CFastFatRecovery>(context);
    case BootAreaKind::kExfat:
      return std::make_unique<CFastExfatRecovery>(context);
    case BootAreaKind::kExt:
      return std::make_unique<CFastExtRecovery>();
    case BootAreaKind::kUnknown:
      break;
  }
  return nullptr;
}

// Deep mode always gets the deep-scan driver, whatever the boot area holds; it runs the fast
// engine of the same boot area (none when the file system is unknown) first.
std::unique_ptr<IFileRecoveryParse> MakeEngine(const ScanContext& context, BootAreaKind kind,
                                               bool deep) {
  if (!deep) return MakeFastEngine(context, kind);
  return std::make_unique<CProfessionalRecovery>(context, MakeFastEngine(context, kind));
}

// The first 16 KiB from start_sector; false when any of it is unreadable or missing.
bool ReadBootArea(SectorSource& source, uint64_t start_sector, uint32_t sector_size,
                  std::vector<uint8_t>& area) {
  const uint64_t count = std::max<uint64_t>(1, kBootAreaBytes / sector_size);
  area.assign(static_cast<std::size_t>(count * sector_size), 0);
  uint64_t got = 0;
  if (source.ReadSectors(count, start_sector, sector_size, area.data(), &got) != 0 ||
      got != count) {
    return false;
  }
  area.resize(kBootAreaBytes);
  return true;
}

// The boot area's kind; an area that none of the first-sector tests knows may still be exFAT
// with a damaged main boot region, whose backup lies beyond the 16 KiB at large sector sizes.
BootAreaKind Classify(SectorSource& source, uint64_t start_sector, uint32_t sector_size,
                      const std::vector<uint8_t>& area) {
  BootAreaKind kind = ClassifyBootArea(area);
  if (kind != BootAreaKind::kUnknown) return kind;
  const uint64_t count = exfat::kBootRegionsMaxBytes / sector_size;
  std::vector<uint8_t> regions(count * sector_size);
  uint64_t got = 0;
  source.ReadSectors(count, start_sector, sector_size, regions.data(), &got);
  regions.resize(got * sector_size);
  return exfat::ParseBootRegion(regions).ok() ? BootAreaKind::kExfat : kind;
}

}  // namespace

std::unique_ptr<IFileRecoveryParse> CreateEngineForDisk(const ScanContext& context,
                                                        int32_t disk_number, uint64_t start_sector,
                                                        uint64_t sector_count,
                                                        uint16_t drive_letter, bool deep) {
  SectorSource source;
  if (OpenDiskSource(disk_number, source) != 0) return nullptr;
  // A mounted volume may still hold written data in the kernel's cache; the raw read below
  // and the engine's later reads must see it.
  FlushVolumeAt(disk_number, start_sector);
  const uint32_t sector_size = source.NativeSectorSize() ? source.NativeSectorSize() : 512;
  std::vector<uint8_t> area;
  if (!ReadBootArea(source, start_sector, sector_size, area)) return nullptr;
  auto engine = MakeEngine(context, Classify(source, start_sector, sector_size, area), deep);
  if (engine) engine->OpenPartition(disk_number, start_sector, sector_count, drive_letter);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const ScanContext& context,
                                                         const std::string& path,
                                                         uint16_t drive_letter, bool deep) {
  SectorSource source;
  if (OpenImageSource(path, source) != 0) return nullptr;
  std::vector<uint8_t> area;
  if (!ReadBootArea(source, 0, 512, area)) return nullptr;
  auto engine = MakeEngine(context, Classify(source, 0, 512, area), deep);
  if (engine) engine->OpenImage(path, drive_letter);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForMedium(const ScanContext& context,
                                                          SectorSource source,
                                                          uint16_t drive_letter, bool deep) {
  if (!source.IsOpen()) return nullptr;
  std::vector<uint8_t> area;
  if (!ReadBootArea(source, 0, 512, area)) return nullptr;
  auto engine = MakeEngine(context, Classify(source, 0, 512, area), deep);
  if (engine) engine->OpenMedium(std::move(source), drive_letter);
  return engine;
}

}  // namespace keldrin
