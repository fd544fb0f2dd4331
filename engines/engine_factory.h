// The two engine factories: they read the target's boot area, classify it (NTFS, FAT, ext) and
// construct the engine that fits it, or the deep-scan driver around that engine in deep mode.
// They sit above every engine, so that no engine needs to know the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/engine.h"
#include "core/scan_context.h"

namespace keldrin {

// Both return an opened engine, or null: unreadable boot area, or an unknown file system
// without deep. The engine keeps its logs and scan position through context, whose history
// index must outlive it.
std::unique_ptr<IFileRecoveryParse> CreateEngineForDisk(const ScanContext& context,
                                                        int32_t disk_number, uint64_t start_sector,
                                                        uint64_t sector_count,
                                                        uint16_t drive_letter, bool deep);
std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const ScanContext& context,
                                                         const std::string& path,
                                                         uint16_t drive_letter, bool deep);
// The same for a whole medium already open for reading (an image held in memory).
std::unique_ptr<IFileRecoveryParse> CreateEngineForMedium(const ScanContext& context,
                                                          SectorSource source,
                                                          uint16_t drive_letter, bool deep);

}  // namespace keldrin
